// register_dynamic_language(dict): reads {name: options} into registration
// records and hands them to the loader with the current directory as base.
// Runs under the interpreter lock, which it keeps throughout.

#include "python/dynamic_lang_py.h"

#include <array>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "language/dynamic_lang.h"
#include "python/py_util.h"
#include "util/result.h"

namespace pelnar::py {
namespace {

using language::CustomLang;

// Why reading the argument failed, and which exception reports it.
struct ReadFailure {
  enum class Kind : uint8_t {
    Raised,  // a Python exception is already set
    Type,    // TypeError
    Value,   // ValueError
    Plain,   // Exception itself: the record reader's texts
  };
  // Raised is the default and carries no text: the pending Python exception is the whole report.
  // The other kinds hold text that raise_read_failure turns into an exception once reading has
  // stopped.
  Kind kind = Kind::Raised;
  std::string text;

  const std::string& message() const { return text; }
};

template <class T>
using ReadResult = Result<T, ReadFailure>;

// Use only after a Python call that failed with its exception set, and make no other Python call
// before returning, so that the exception reaches the caller unchanged.
Err<ReadFailure> raised() { return Err(ReadFailure{ReadFailure::Kind::Raised, {}}); }
Err<ReadFailure> fail(ReadFailure::Kind kind, std::string message) { return Err(ReadFailure{kind, std::move(message)}); }

// Clears the pending exception when the name can't be read, so call it only while no exception has
// to survive.
std::string type_name(PyObject* obj) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(name.get(), &n)) return std::string(p, static_cast<size_t>(n));
  }
  PyErr_Clear();
  return "<failed to extract type name>";
}

// None is named by its value and anything else by its type. With "str" wanted, None gives "'None'
// is not an instance of 'str'" and 5 gives "'int' object is not an instance of 'str'".
Err<ReadFailure> unexpected(PyObject* obj, const char* wanted) {
  if (obj == Py_None)
    return fail(ReadFailure::Kind::Type, std::string("unexpected type: 'None' is not an instance of '") + wanted + "'");
  return fail(ReadFailure::Kind::Type,
              "unexpected type: '" + type_name(obj) + "' object is not an instance of '" + wanted + "'");
}

ReadResult<std::string> text_of(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return unexpected(obj, "str");
  Py_ssize_t n = 0;
  // The buffer belongs to the str object, hence the copy, and the explicit length keeps embedded
  // NULs. A str holding a lone surrogate has no UTF-8 form, so the call returns null with an
  // exception set.
  const char* p = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!p) return raised();
  return std::string(p, static_cast<size_t>(n));
}

ReadResult<std::optional<std::string>> optional_text(PyObject* obj) {
  // None becomes an empty optional, while an empty str stays a present, empty text.
  if (obj == Py_None) return std::optional<std::string>();
  auto t = text_of(obj);
  if (!t) return Err(std::move(t).error());
  return std::optional<std::string>(std::move(*t));
}

ReadResult<std::optional<char32_t>> optional_char(PyObject* obj) {
  if (obj == Py_None) return std::optional<char32_t>();
  if (!PyUnicode_Check(obj)) return unexpected(obj, "str");
  Py_ssize_t len = PyUnicode_GetLength(obj);
  if (len < 0) return raised();
  // The length counts code points, so one emoji passes and "ab" does not. A wrong length skips the
  // read, leaves c at 0 and is rejected below. The all-ones value is the error return of
  // PyUnicode_ReadChar and lies above every code point.
  Py_UCS4 c = len == 1 ? PyUnicode_ReadChar(obj, 0) : 0;
  if (c == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) return raised();
  // A lone surrogate cannot appear in pattern text, which is UTF-8.
  if (len != 1 || (c >= 0xD800 && c <= 0xDFFF))
    return fail(ReadFailure::Kind::Value, "expected a str of length 1 for char");
  return std::optional<char32_t>(static_cast<char32_t>(c));
}

ReadResult<language::LibraryPath> library_path(PyObject* obj) {
  language::LibraryPath out;
  auto untagged = [] {
    return fail(ReadFailure::Kind::Plain, "data did not match any variant of untagged enum LibraryPath");
  };
  // A str fills single, a dict fills per_target in the dict's own order, and an empty dict leaves
  // both at their defaults.
  if (PyUnicode_Check(obj)) {
    auto t = text_of(obj);
    if (!t) return Err(std::move(t).error());
    out.single = std::move(*t);
    return out;
  }
  if (!PyDict_Check(obj)) return untagged();
  Ref items = Ref::steal(PyDict_Items(obj));
  if (!items) return raised();
  for (Py_ssize_t i = 0, n = PyList_Size(items.get()); i < n; ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);
    PyObject* k = PyTuple_GetItem(pair, 0);
    PyObject* v = PyTuple_GetItem(pair, 1);
    if (!k || !v) return raised();
    // Checked ahead of text_of so that a key or value of the wrong type reports the untagged text
    // instead of a TypeError.
    if (!PyUnicode_Check(k) || !PyUnicode_Check(v)) return untagged();
    auto kt = text_of(k);
    if (!kt) return Err(std::move(kt).error());
    auto vt = text_of(v);
    if (!vt) return Err(std::move(vt).error());
    out.per_target.emplace_back(std::move(*kt), std::move(*vt));
  }
  return out;
}

ReadResult<std::vector<std::string>> extensions(PyObject* obj) {
  // A bare str is a sequence of characters, never meant as a list of them.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj)) return unexpected(obj, "Sequence");
  Ref it;
  // Sets fail PySequence_Check, so they are let in by name here; their iteration order then
  // decides the order of the extensions. Dicts fail that check too and are refused below.
  if (PyList_Check(obj) || PyTuple_Check(obj) || PyAnySet_Check(obj)) {
    it = Ref::steal(PyObject_GetIter(obj));
  } else {
    int seq = PySequence_Check(obj);
    if (!seq) return unexpected(obj, "Sequence");
    it = Ref::steal(PyObject_GetIter(obj));
  }
  if (!it) return raised();
  std::vector<std::string> out;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    auto t = text_of(item.get());
    if (!t) return Err(std::move(t).error());
    out.push_back(std::move(*t));
  }
  // PyIter_Next returns null both at the end and on an error; only the pending exception tells the
  // two apart.
  if (PyErr_Occurred()) return raised();
  return out;
}

// isinstance(obj, collections.abc.Mapping): 1, 0, or -1 with an exception.
int is_abc_mapping(PyObject* obj) {
  static PyObject* mapping = nullptr;  // kept for the life of the process
  if (!mapping) {
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!abc) return -1;
    // A failed lookup leaves mapping null, so the next call tries again.
    mapping = PyObject_GetAttrString(abc.get(), "Mapping");
    if (!mapping) return -1;
  }
  return PyObject_IsInstance(obj, mapping);
}

// The (key, value) pairs of an options value: a dict, a dataclass instance
// or any other mapping (whose pairs may repeat a key).
ReadResult<std::vector<std::pair<Ref, Ref>>> option_pairs(PyObject* obj) {
  // The pairs own references to both key and value, so they stay valid while the caller reads
  // them, even if that runs Python code that changes the source object.
  std::vector<std::pair<Ref, Ref>> out;
  auto from_items = [&](PyObject* items) -> ReadResult<Unit> {
    // Copying into a list of our own keeps the length and the borrowed pairs stable during the
    // loop.
    Ref list = Ref::steal(PySequence_List(items));
    if (!list) return raised();
    for (Py_ssize_t i = 0, n = PyList_Size(list.get()); i < n; ++i) {
      PyObject* pair = PyList_GetItem(list.get(), i);
      if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2) return unexpected(pair, "tuple");
      out.emplace_back(Ref::borrow(PyTuple_GetItem(pair, 0)), Ref::borrow(PyTuple_GetItem(pair, 1)));
    }
    return Unit{};
  };
  if (PyDict_Check(obj)) {
    Ref items = Ref::steal(PyDict_Items(obj));
    if (!items) return raised();
    auto r = from_items(items.get());
    if (!r) return Err(std::move(r).error());
    return out;
  }
  // A dataclass itself also has __dataclass_fields__, but only an instance is meant here, so
  // classes go on to the Mapping test.
  if (!PyType_Check(obj)) {
    Ref fields = Ref::steal(PyObject_GetAttrString(obj, "__dataclass_fields__"));
    // A missing attribute is the normal case for other mappings, and its exception must not leak
    // into the calls that follow.
    if (!fields) PyErr_Clear();
    if (fields && PyDict_Check(fields.get())) {
      Ref names = Ref::steal(PyDict_Keys(fields.get()));
      if (!names) return raised();
      for (Py_ssize_t i = 0, n = PyList_Size(names.get()); i < n; ++i) {
        PyObject* name = PyList_GetItem(names.get(), i);
        // Only the field names come from the dataclass; the values are read through the instance,
        // so a property or a deleted attribute may raise here.
        Ref value = Ref::steal(PyObject_GetAttr(obj, name));
        if (!value) return raised();
        out.emplace_back(Ref::borrow(name), std::move(value));
      }
      return out;
    }
  }
  int is_mapping = is_abc_mapping(obj);
  if (is_mapping < 0) return raised();
  if (is_mapping) {
    Ref items = Ref::steal(PyMapping_Items(obj));
    if (!items) return raised();
    auto r = from_items(items.get());
    if (!r) return Err(std::move(r).error());
    return out;
  }
  return unexpected(obj, "Mapping");
}

// The positions are the case numbers of the switch in options and the indices into its seen array:
// 0 and 4 are the required fields. Reordering this list means changing those too.
constexpr std::array<std::string_view, 5> kFields = {"library_path", "language_symbol", "meta_var_char",
                                                     "expando_char", "extensions"};

ReadResult<CustomLang> options(PyObject* obj) {
  auto pairs = option_pairs(obj);
  if (!pairs) return Err(std::move(pairs).error());
  CustomLang lang;
  std::array<bool, kFields.size()> seen{};
  for (auto& [k, v] : *pairs) {
    if (!PyUnicode_Check(k.get())) return fail(ReadFailure::Kind::Type, "dict keys must have type str");
    auto key = text_of(k.get());
    if (!key) return Err(std::move(key).error());
    size_t idx = 0;
    while (idx < kFields.size() && kFields[idx] != *key) ++idx;
    if (idx == kFields.size()) continue;  // other keys are ignored
    // A mapping's items may list a key twice. The second one fails instead of replacing the first.
    if (seen[idx]) return fail(ReadFailure::Kind::Plain, "duplicate field `" + *key + "`");
    seen[idx] = true;
    PyObject* val = v.get();
    switch (idx) {
      case 0: {
        auto p = library_path(val);
        if (!p) return Err(std::move(p).error());
        lang.library_path = std::move(*p);
        break;
      }
      case 1: {
        auto s = optional_text(val);
        if (!s) return Err(std::move(s).error());
        lang.language_symbol = std::move(*s);
        break;
      }
      case 2:
      case 3: {
        auto c = optional_char(val);
        if (!c) return Err(std::move(c).error());
        (idx == 2 ? lang.meta_var_char : lang.expando_char) = *c;
        break;
      }
      default: {
        auto e = extensions(val);
        if (!e) return Err(std::move(e).error());
        lang.extensions = std::move(*e);
        break;
      }
    }
  }
  // Only presence is tested, so an empty extensions list passes, while the three fields in between
  // keep their defaults when absent. Empty options report library_path, as it is tested first.
  if (!seen[0]) return fail(ReadFailure::Kind::Plain, "missing field `library_path`");
  if (!seen[4]) return fail(ReadFailure::Kind::Plain, "missing field `extensions`");
  return lang;
}

ReadResult<std::vector<std::pair<std::string, CustomLang>>> read_langs(PyObject* dict) {
  std::vector<std::pair<std::string, CustomLang>> out;
  // A snapshot: reading an options value may run code that changes the dict.
  Ref items = Ref::steal(PyDict_Items(dict));
  if (!items) return raised();
  for (Py_ssize_t i = 0, n = PyList_Size(items.get()); i < n; ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);
    PyObject* key = PyTuple_GetItem(pair, 0);
    PyObject* value = PyTuple_GetItem(pair, 1);
    if (!key || !value) return raised();
    auto name = text_of(key);
    if (!name) return Err(std::move(name).error());
    // The first bad entry ends the reading, and the caller then registers none of the entries, not
    // even those already read.
    auto lang = options(value);
    if (!lang) return Err(std::move(lang).error());
    out.emplace_back(std::move(*name), std::move(*lang));
  }
  return out;
}

void set_error(PyObject* type, const std::string& text) {
  // Invalid UTF-8 in the text becomes replacement characters. If building the str fails, the
  // exception from that failure stays set, so the caller can return null either way.
  Ref msg = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (msg) PyErr_SetObject(type, msg.get());
}

void raise_read_failure(const ReadFailure& f) {
  switch (f.kind) {
    case ReadFailure::Kind::Raised:
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "reading failed without an exception");
      return;
    case ReadFailure::Kind::Type: set_error(PyExc_TypeError, f.message()); return;
    case ReadFailure::Kind::Value: set_error(PyExc_ValueError, f.message()); return;
    case ReadFailure::Kind::Plain: set_error(PyExc_Exception, f.message()); return;
  }
}

// "registering dynamic language failed", a blank line, "Caused by:" and the
// causes one per line, indented, numbered when there are two or more.
std::string failure_text(const language::DynamicLangError& e) {
  std::vector<std::string> chain = e.chain();
  std::string out = "registering dynamic language failed\n\nCaused by:";
  // A single cause "a" gives the line "    a"; causes "a" and "b" give "    0: a" and "    1: b".
  for (size_t i = 0; i < chain.size(); ++i) {
    out += "\n    ";
    if (chain.size() > 1) out += std::to_string(i) + ": ";
    out += chain[i];
  }
  return out;
}

PyObject* register_checked(PyObject* dict);

PyObject* register_dynamic_language(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"dict", nullptr};
  PyObject* dict = nullptr;
  if (!parse_args(args, kwargs, "O:register_dynamic_language", kKeywords, &dict))
    return nullptr;
  if (!PyDict_Check(dict)) {
    set_error(PyExc_TypeError,
              "register_dynamic_language() argument 'dict' must be dict, not " + type_name(dict));
    return nullptr;
  }
  // No C++ exception may pass through the interpreter's C frames. bad_alloc derives from
  // std::exception, so it has to be caught first.
  try {
    return register_checked(dict);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_error(PyExc_RuntimeError, std::string("registering dynamic language failed: ") + e.what());
    return nullptr;
  }
}

PyObject* register_checked(PyObject* dict) {
  auto langs = read_langs(dict);
  if (!langs) {
    raise_read_failure(langs.error());
    return nullptr;
  }
  std::error_code ec;
  // This overload reports through ec instead of throwing. PyErr_SetFromErrno reads errno, so the
  // code is copied there first.
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) {
    errno = ec.value();
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  auto done = language::register_custom_langs(cwd.string(), *langs);
  if (!done) {
    set_error(PyExc_RuntimeError, failure_text(done.error()));
    return nullptr;
  }
  Py_RETURN_NONE;
}

// METH_KEYWORDS makes the interpreter pass kwargs as a third argument, which the plain PyCFunction
// type lacks, hence the casts. The "--" line in the doc lets Python read the text before it as the
// signature.
PyMethodDef kDef = {"register_dynamic_language", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(register_dynamic_language)),
                    METH_VARARGS | METH_KEYWORDS, "register_dynamic_language(dict)\n--\n\n"};

}  // namespace

PyObject* make_register_dynamic_language(PyObject* module) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  // The function object keeps a pointer to kDef, which therefore must have static storage. The
  // name becomes the function's __module__.
  return PyCFunction_NewEx(&kDef, module, name.get());
}

}  // namespace pelnar::py
