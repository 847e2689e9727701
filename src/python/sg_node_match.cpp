// SgNode's matching methods (find, find_all, matches, inside, has,
// precedes, follows), reading captured meta-variables back, and edits
// (replace, commit_edits).

#include <algorithm>
#include <string>
#include <vector>

#include "python/py_util.h"
#include "python/rule_compile.h"
#include "python/rule_from_py.h"
#include "python/sg_types.h"

namespace pelnar::py {
namespace {

// The cast is unchecked. It relies on the interpreter having checked the type of self before it
// calls a method of the class.
SgNodeObject* node_of(PyObject* self) { return reinterpret_cast<SgNodeObject*>(self); }

using MatcherPtr = std::unique_ptr<core::Matcher>;

// Compiles a read rule core; null with the Python exception set.
MatcherPtr compile(rules::SerializableRuleCore rc, core::Lang lang) {
  // Takes the rule core by value and moves it into the compiler, so the caller's copy is spent
  // whether or not compiling works.
  auto compiled = compile_rule_core(std::move(rc), lang);
  if (compiled) return std::move(*compiled);
  const std::string msg = render_cannot_get_matcher(compiled.error().chain);
  // Causes may quote text from outside (a regex engine's message), so any
  // malformed byte is replaced rather than turned into a decoding error.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace"));
  // If even the replacement text cannot be made, the exception set by the failed decoding stays,
  // so the null returned below comes with an exception in both cases.
  if (text) PyErr_SetObject(PyExc_RuntimeError, text.get());
  return nullptr;
}

// The rule of the keyword arguments (a dict or null).
MatcherPtr matcher_from_rule(PyObject* kwargs, core::Lang lang) {
  // A call without keywords may arrive with a null dict or an empty one, so both are tested. A
  // bare find(), or find(None), ends here as well, because None counts as no config.
  if (kwargs == nullptr || PyDict_Size(kwargs) == 0) {
    PyErr_SetString(PyExc_ValueError, "rule must not be empty");
    return nullptr;
  }
  auto rule = rule_from_py(kwargs);
  if (!rule) {
    raise_read_failure(rule.error());
    return nullptr;
  }
  // Only the rule of the core is filled in and its other fields keep their defaults. Callers who
  // need more than a rule must pass a `config` dict, which is read as a whole core.
  rules::SerializableRuleCore rc;
  rc.rule = std::move(*rule);
  return compile(std::move(rc), lang);
}

// find and find_all: `config` (by position or keyword) wins over the
// keyword rule, which is then not read at all.
MatcherPtr matcher_from_args(PyObject* args, PyObject* kwargs, const char* method, core::Lang lang) {
  // The arguments are taken apart by hand because the keywords are open-ended: a fixed keyword
  // list would refuse the rule's own keys.
  const Py_ssize_t npos = PyTuple_Size(args);
  if (npos > 1) {
    PyErr_Format(PyExc_TypeError, "%s() takes from 0 to 1 positional arguments but %zd were given", method,
                 npos);
    return nullptr;
  }
  // A borrowed reference: the argument tuple keeps the object alive for the length of the call.
  PyObject* config = npos == 1 ? PyTuple_GetItem(args, 0) : nullptr;
  Ref rule;  // the keyword arguments without `config`
  if (kwargs != nullptr) {
    PyObject* kw_config = PyDict_GetItemString(kwargs, "config");
    if (kw_config != nullptr) {
      if (config != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument 'config'", method);
        return nullptr;
      }
      config = kw_config;
      // The key is removed from a copy because `config` is only borrowed from kwargs. Deleting it
      // there could free the object that is about to be read.
      rule = Ref::steal(PyDict_Copy(kwargs));
      if (!rule || PyDict_DelItemString(rule.get(), "config") < 0) return nullptr;
    } else {
      rule = Ref::borrow(kwargs);
    }
  }
  // An explicit None means that no config was given, so find(None, kind="x") falls through to the
  // keyword rule. With config=None as the sole keyword, the copied dict is empty by now and the
  // empty-rule error follows.
  if (config != nullptr && config != Py_None) {
    if (!PyDict_Check(config)) {
      const std::string where = std::string(method) + "()";
      raise_not_instance(config, "dict", "config", where.c_str());
      return nullptr;
    }
    auto rc = rule_core_from_py(config);
    if (!rc) {
      raise_read_failure(rc.error());
      return nullptr;
    }
    return compile(std::move(*rc), lang);
  }
  // The Ref is still empty when no keywords came at all; matcher_from_rule takes that null as an
  // empty rule.
  return matcher_from_rule(rule.get(), lang);
}

// Keyword-only methods take no positional argument.
bool no_positional(PyObject* args, const char* method) {
  if (PyTuple_Size(args) == 0) return true;
  PyErr_Format(PyExc_TypeError, "%s() takes 0 positional arguments but %zd were given", method,
               PyTuple_Size(args));
  return false;
}

// A rule is compiled for the language the document was parsed in, so callers never name one
// themselves.
core::Lang lang_of(PyObject* self) { return node_of(self)->data().root.lang(); }

// The new node shares the receiver's root and takes over the match's environment by move. This is
// what lets get_match and subscripting read the captures from a search result later.
PyObject* wrap_match(PyObject* self, core::NodeMatch m) {
  return new_sg_node(node_of(self)->root, m.node.raw(), std::move(m.env));
}

// A null matcher means the exception is already set, so null is passed on. Finding nothing is no
// error and gives None.
PyObject* m_find(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    MatcherPtr matcher = matcher_from_args(args, kwargs, "find", lang_of(self));
    if (!matcher) return nullptr;
    auto m = node_of(self)->as_node().find(*matcher);
    if (!m) Py_RETURN_NONE;
    return wrap_match(self, std::move(*m));
  });
}

// All matches are collected before the first Python object is made, so the list can be created at
// its final length and filled by index.
PyObject* m_find_all(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    MatcherPtr matcher = matcher_from_args(args, kwargs, "find_all", lang_of(self));
    if (!matcher) return nullptr;
    std::vector<core::NodeMatch> found = node_of(self)->as_node().find_all(*matcher).collect();
    // The slots start out null. If wrapping a match fails halfway, the Ref drops the list together
    // with the nodes stored so far, and list deallocation copes with the unfilled slots.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(found.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < found.size(); ++i) {
      PyObject* item = wrap_match(self, std::move(found[i]));
      if (item == nullptr) return nullptr;
      // PyList_SetItem takes over the reference to the item, so it needs no Ref of its own and
      // must not be released here.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

// True when some candidate matches (each with a fresh environment).
template <class Candidates>
bool any_matches(const core::Matcher& matcher, Candidates&& candidates) {
  // The loop ends at the first hit; later candidates are not tested, and the bindings of the hit
  // are thrown away.
  for (const core::Node& n : candidates) {
    if (core::match_node(matcher, n)) return true;
  }
  return false;
}

// Chooses the nodes on which the rule is tried. The last two are named from the receiver's side: a
// node precedes a match when the match comes after it, so Precedes looks through the following
// nodes and Follows through the earlier ones.
enum class Relation { Self, Inside, Has, Precedes, Follows };

// Shared body of the five yes-or-no methods. `method` serves only the error message, while `rel`
// picks the candidates. The result is a plain bool, so meta-variables bound by the rule cannot be
// read back; that takes find.
PyObject* relation(PyObject* self, PyObject* args, PyObject* kwargs, const char* method, Relation rel) {
  if (!no_positional(args, method)) return nullptr;
  return guarded([&]() -> PyObject* {
    MatcherPtr matcher = matcher_from_rule(kwargs, lang_of(self));
    if (!matcher) return nullptr;
    const core::Node node = node_of(self)->as_node();
    bool hit = false;
    switch (rel) {
      case Relation::Self: hit = core::match_node(*matcher, node).has_value(); break;
      case Relation::Inside: hit = any_matches(*matcher, node.ancestors()); break;
      case Relation::Has: {
        // The walk starts at the node itself, which is why one step is discarded before the test.
        // A node without children then has no candidates left and the answer is False.
        core::Dfs walk = node.dfs();
        walk.next();  // the node itself is no candidate
        hit = any_matches(*matcher, walk);
        break;
      }
      case Relation::Precedes: hit = any_matches(*matcher, node.next_all()); break;
      case Relation::Follows: hit = any_matches(*matcher, node.prev_all()); break;
    }
    return PyBool_FromLong(hit);
  });
}

PyObject* m_matches(PyObject* self, PyObject* args, PyObject* kwargs) {
  return relation(self, args, kwargs, "matches", Relation::Self);
}
PyObject* m_inside(PyObject* self, PyObject* args, PyObject* kwargs) {
  return relation(self, args, kwargs, "inside", Relation::Inside);
}
PyObject* m_has(PyObject* self, PyObject* args, PyObject* kwargs) {
  return relation(self, args, kwargs, "has", Relation::Has);
}
PyObject* m_precedes(PyObject* self, PyObject* args, PyObject* kwargs) {
  return relation(self, args, kwargs, "precedes", Relation::Precedes);
}
PyObject* m_follows(PyObject* self, PyObject* args, PyObject* kwargs) {
  return relation(self, args, kwargs, "follows", Relation::Follows);
}

// Merges two cases into one empty result: a node that carries no environment, such as a root, and
// an environment that does not hold the name. The callers decide what absence means: get_match
// returns None, subscripting raises KeyError.
std::optional<core::Node> single_capture(PyObject* self, std::string_view name) {
  const core::MetaVarEnv* env = node_of(self)->env;
  if (env == nullptr) return std::nullopt;
  return env->get_match(name);
}

// A captured node starts with an empty environment, so the captures of the match do not pass on to
// it: after node["A"], looking up "B" on the result finds nothing.
PyObject* plain_node(PyObject* self, const core::Node& n) {
  return new_sg_node(node_of(self)->root, n.raw(), core::MetaVarEnv());
}

// Subscripting does the same lookup, but here a missing name is an ordinary answer, None.
PyObject* m_get_match(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string_view name;
  if (!one_str_arg(args, kwargs, "O:get_match", "meta_var", &name)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto n = single_capture(self, name);
    if (!n) Py_RETURN_NONE;
    return plain_node(self, *n);
  });
}

// An unknown name, a node without an environment and a capture of zero nodes all give an empty
// list, so callers can loop over the result without a test but cannot tell these cases apart.
PyObject* m_get_multiple_matches(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string_view name;
  if (!one_str_arg(args, kwargs, "O:get_multiple_matches", "meta_var", &name)) return nullptr;
  return guarded([&]() -> PyObject* {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    const core::MetaVarEnv* env = node_of(self)->env;
    const std::vector<core::Node>* nodes = env ? env->get_multiple_matches(name) : nullptr;
    if (nodes != nullptr) {
      for (const core::Node& n : *nodes) {
        Ref item = Ref::steal(plain_node(self, n));
        // PyList_Append takes a reference of its own, unlike PyList_SetItem in find_all, so the
        // item stays in a Ref that drops ours after each round.
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
      }
    }
    return list.release();
  });
}

PyObject* m_get_transformed(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string_view name;
  if (!one_str_arg(args, kwargs, "O:get_transformed", "meta_var", &name)) return nullptr;
  return guarded([&]() -> PyObject* {
    const core::MetaVarEnv* env = node_of(self)->env;
    auto text = env ? env->get_transformed(name) : std::nullopt;
    if (!text) Py_RETURN_NONE;
    // Transformed text is not assumed to be valid UTF-8: a malformed byte becomes the replacement
    // character instead of raising.
    return PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "replace");
  });
}

// ---- edits ---------------------------------------------------------------

PyObject* m_replace(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Changes nothing in the document. The result is an Edit that records the node's span and the
  // new text, to be applied later by commit_edits.
  static const char* kwlist[] = {"text", nullptr};
  PyObject* text = nullptr;
  if (!parse_args(args, kwargs, "O:replace", kwlist, &text)) {
    return nullptr;
  }
  if (!PyUnicode_Check(text)) {
    raise_not_instance(text, "str", "text", "replace()");
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    const SgNodeObject* n = node_of(self);
    // The parser counts bytes while an Edit counts characters of the whole document, so both ends
    // are converted. In "é = 1" the é takes two bytes: the node `1` lies at bytes 5..6 and its
    // Edit says 4..5.
    const core::ByteRange r = n->as_node().range();
    const PositionTable& table = n->data().table;
    // Always a plain str, whatever subclass was passed.
    Py_ssize_t len = 0;
    // The buffer belongs to `text` and is not freed here. A str with a lone surrogate has no UTF-8
    // form and leaves at the null test with the exception set.
    const char* p = PyUnicode_AsUTF8AndSize(text, &len);
    if (p == nullptr) return nullptr;
    Ref copy = Ref::steal(PyUnicode_FromStringAndSize(p, len));
    if (!copy) return nullptr;
    return new_edit(table.byte_to_char(r.start), table.byte_to_char(r.end), copy.get());
  });
}

// Looked up on first use and then kept for the life of the process, so callers get a borrowed
// reference. A failed lookup leaves the static null and the next call tries again.
PyObject* sequence_abc() {
  static PyObject* seq = nullptr;
  if (seq != nullptr) return seq;
  Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
  if (!abc) return nullptr;
  seq = PyObject_GetAttrString(abc.get(), "Sequence");
  return seq;
}

// One edit detached from its Python object. The positions are still characters of the whole
// document. The text is copied because an iterator may hand out temporary objects that die as soon
// as the next item is fetched.
struct PendingEdit {
  uint64_t start;
  uint64_t end;
  std::string text;
};

// Copies the edits out of a sequence; false with an exception set.
bool read_edits(PyObject* edits, std::vector<PendingEdit>* out) {
  // A str is itself a Sequence and would pass the check below, so it is refused first, with a
  // message of its own.
  if (PyUnicode_Check(edits)) {
    PyErr_SetString(PyExc_TypeError, "a str is not accepted where a list of edits is expected");
    name_arg("commit_edits()", "edits");
    return false;
  }
  PyObject* seq = sequence_abc();
  if (seq == nullptr) return false;
  // The check can run Python code and fail, so a negative answer is an exception to pass on and
  // not a "no".
  int is_seq = PyObject_IsInstance(edits, seq);
  if (is_seq < 0) return false;
  if (is_seq == 0) {
    raise_not_instance(edits, "Sequence", "edits", "commit_edits()");
    return false;
  }
  // The reported length only sizes the working list, and only up to a
  // bound: a sequence may report more items than it yields.
  constexpr Py_ssize_t kMaxReserve = 1 << 16;
  Py_ssize_t hint = PyObject_Size(edits);
  // A failing length is no reason to refuse the sequence. Its exception must be cleared, though,
  // or the test at the end of the iteration would take it for a failed iterator.
  if (hint < 0) PyErr_Clear();
  else out->reserve(static_cast<size_t>(std::min(hint, kMaxReserve)));
  Ref it = Ref::steal(PyObject_GetIter(edits));
  if (!it) return false;
  PyTypeObject* edit_tp = edit_type();
  if (edit_tp == nullptr) return false;
  while (true) {
    // PyIter_Next returns null both at the end and on failure; only the pending exception tells
    // the two apart.
    Ref item = Ref::steal(PyIter_Next(it.get()));
    if (!item) {
      if (PyErr_Occurred()) return false;
      break;
    }
    // Must come before the cast below, which would read the fields of an unrelated object.
    // Subclasses of Edit pass.
    if (!PyObject_TypeCheck(item.get(), edit_tp)) {
      raise_not_instance(item.get(), "Edit", "edits", "commit_edits()");
      return false;
    }
    const auto* e = reinterpret_cast<const EditObject*>(item.get());
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(e->inserted_text, &len);
    if (p == nullptr) return false;
    out->push_back({e->start_pos, e->end_pos, std::string(p, static_cast<size_t>(len))});
  }
  return true;
}

// Builds the node's new text in one pass over the sorted edits, copying the stretches between
// them. For "a + b" at characters 10..15, the edits 14..15 "y" and 10..11 "x" are put in order;
// "x" is written, then " + ", then "y", giving "x + y". The document itself stays as it was.
PyObject* m_commit_edits(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"edits", nullptr};
  PyObject* edits_obj = nullptr;
  if (!parse_args(args, kwargs, "O:commit_edits", kwlist, &edits_obj)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    std::vector<PendingEdit> edits;
    if (!read_edits(edits_obj, &edits)) return nullptr;
    // The sort is stable, so edits with the same start keep the order the caller gave. Two
    // insertions at one point appear in that order, and an insertion listed before a replacement
    // that starts there is kept, whereas one listed after it is skipped.
    std::stable_sort(edits.begin(), edits.end(),
                     [](const PendingEdit& a, const PendingEdit& b) { return a.start < b.start; });

    const SgNodeObject* n = node_of(self);
    const SgRootData& data = n->data();
    const core::Node node = n->as_node();
    const std::string_view text = node.text();
    const core::ByteRange r = node.range();
    // The document's length in characters, used to turn away positions past its end before the
    // table is asked to convert them.
    const uint64_t total_chars = data.table.byte_to_char(data.root.src().size());

    // Every edit is checked before any output is built: a reversed span
    // would otherwise repeat text, and a span outside the node has no
    // meaning for its text.
    for (const PendingEdit& e : edits) {
      // Equal ends are allowed: an empty span is a pure insertion.
      if (e.end < e.start) {
        PyErr_Format(PyExc_ValueError, "edit end %llu lies before its start %llu",
                     static_cast<unsigned long long>(e.end), static_cast<unsigned long long>(e.start));
        return nullptr;
      }
    }
    // Byte offset relative to the node's text, or none when outside it.
    auto relative = [&](uint64_t ch) -> std::optional<size_t> {
      if (ch > total_chars) return std::nullopt;
      const uint64_t byte = data.table.char_to_byte(ch);
      // The node's end is itself a valid offset, so that text can be added after its last byte and
      // an edit may cover the node entirely.
      if (byte < r.start || byte > r.end) return std::nullopt;
      return static_cast<size_t>(byte - r.start);
    };
    auto outside = [](uint64_t s, uint64_t e) {
      PyErr_Format(PyExc_ValueError, "edit %llu..%llu reaches outside the node's text",
                   static_cast<unsigned long long>(s), static_cast<unsigned long long>(e));
      return nullptr;
    };

    std::string out;
    out.reserve(text.size());
    // How many bytes of the node's text have been dealt with, by copying or by replacing. It never
    // moves back, since edits that start before it are skipped and no edit ends before it starts.
    size_t cursor = 0;
    for (const PendingEdit& e : edits) {
      auto start = relative(e.start);
      if (!start) return outside(e.start, e.end);
      // The overlapping edit is dropped whole, not trimmed: after 0..4, an edit 2..6 leaves no
      // trace, while one that starts exactly at 4 is applied.
      if (*start < cursor) continue;  // begins inside an edit already applied
      auto end = relative(e.end);
      if (!end) return outside(e.start, e.end);
      out.append(text.substr(cursor, *start - cursor));
      out.append(e.text);
      cursor = *end;
    }
    // Adds what follows the last edit. With no edits this is the node's whole text, unchanged.
    out.append(text.substr(cursor));
    return to_str(out);
  });
}

}  // namespace

// Implements node["A"]. It shares the lookup of get_match but raises KeyError, with the key itself
// as its argument, when nothing is bound to the name.
PyObject* sg_node_subscript(PyObject* self, PyObject* key) {
  Py_ssize_t len = 0;
  const char* p = str_arg(key, "key", "__getitem__()", &len);
  if (p == nullptr) return nullptr;
  return guarded([&]() -> PyObject* {
    auto n = single_capture(self, std::string_view(p, static_cast<size_t>(len)));
    if (!n) {
      PyErr_SetObject(PyExc_KeyError, key);
      return nullptr;
    }
    return plain_node(self, *n);
  });
}

// Each doc string opens with a signature closed by "--" and a blank line, the form from which
// Python fills __text_signature__ for help() and inspect. The null entry ends the table and must
// stay last.
PyMethodDef kSgNodeMatchMethods[] = {
    {"find", cf(m_find), kArgs, "find($self, config=None, **rule)\n--\n\n"},
    {"find_all", cf(m_find_all), kArgs, "find_all($self, config=None, **rule)\n--\n\n"},
    {"matches", cf(m_matches), kArgs, "matches($self, **kwargs)\n--\n\n"},
    {"inside", cf(m_inside), kArgs, "inside($self, **kwargs)\n--\n\n"},
    {"has", cf(m_has), kArgs, "has($self, **kwargs)\n--\n\n"},
    {"precedes", cf(m_precedes), kArgs, "precedes($self, **kwargs)\n--\n\n"},
    {"follows", cf(m_follows), kArgs, "follows($self, **kwargs)\n--\n\n"},
    {"get_match", cf(m_get_match), kArgs, "get_match($self, meta_var)\n--\n\n"},
    {"get_multiple_matches", cf(m_get_multiple_matches), kArgs, "get_multiple_matches($self, meta_var)\n--\n\n"},
    {"get_transformed", cf(m_get_transformed), kArgs, "get_transformed($self, meta_var)\n--\n\n"},
    {"replace", cf(m_replace), kArgs, "replace($self, text)\n--\n\n"},
    {"commit_edits", cf(m_commit_edits), kArgs, "commit_edits($self, edits)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace pelnar::py
