// Imports in the reference walk: import references, the names a module
// import binds, Rust `use` names, and the names top-level imports bind to
// modules (and whether a later binding rebinds them).
#include "references/walker.h"

#include "util/unicode.h"

namespace pelnar::references {

namespace {

// A dotted name (`p.Util`) as a path of scopes: every dot a "::" (Java's
// packages are folders, each a scope of the path), or with `namespaces`
// only the last (C#'s namespace `A.B` is one scope or two). Empty when a
// segment is no simple name.
std::string dotted_path(std::string_view text, bool namespaces) {
  const size_t last = text.rfind('.');
  if (last == std::string_view::npos || text.size() > 256) return {};
  std::string path;
  for (size_t at = 0;;) {
    const size_t cut = text.find('.', at);
    const std::string_view seg = text.substr(at, cut == std::string_view::npos ? std::string_view::npos : cut - at);
    if (!usable_name(seg)) return {};
    // The separator before the segment: the last one's "::".
    if (at != 0) path += namespaces && cut != std::string_view::npos ? "." : "::";
    path += seg;
    if (cut == std::string_view::npos) break;
    at = cut + 1;
  }
  return path;
}

}  // namespace

// A static import of a type's members: Java's `import static p.Util.*;` and
// C#'s `using static P.Util;` bring all of them in; a bare call reaches
// them after the members of its own, base and enclosing types. Java's
// `import static p.Util.helper;` imports the one name: its reference is
// qualified by the type's path (`p::Util`).
void Walker::note_static_import(const Node& n) {
  if (!first_child_of_kinds(n, {"static"})) return;
  const std::optional<Node> target = first_child_of_kinds(n, {"scoped_identifier", "qualified_name", "identifier"});
  if (!target) return;
  const bool csharp = n.kind() == "using_directive";
  if (!csharp && !first_child_of_kinds(n, {"asterisk"})) return;
  std::string path = dotted_path(util::trim_white_space(target->text()), csharp);
  if (!path.empty()) static_imports_.push_back(std::move(path));
}

// A PHP `use` declaration: an import per clause, of the last segment of its
// name qualified by the namespace before it (`use function A\helper;`,
// `use A\Util as U;`, `use A\{Util as V, Other};`), aliased as written; a
// class it names is what its local name means as a scope (`U::make()`),
// written as a path (`A::Util`), for the rest of the block.
void Walker::apply_php_use(const Node& n) {
  const std::optional<uint64_t> entity = outer_.at(start_of(n));
  if (!entity) return;
  const std::optional<Node> block = parent();
  const uint32_t end = block ? end_of(*block) : UINT32_MAX;
  // The namespace a group's clauses are under (`A` of `use A\{B, C}`).
  std::string prefix;
  if (auto group_ns = first_child_of_kinds(n, {"namespace_name"}))
    prefix = std::string(util::trim_white_space(group_ns->text()));
  const bool group_of_functions = first_child_of_kinds(n, {"function", "const"}).has_value();
  auto clause = [&](const Node& c) {
    const bool functions = group_of_functions || first_child_of_kinds(c, {"function", "const"}).has_value();
    std::optional<Node> path = first_child_of_kinds(c, {"qualified_name", "name", "namespace_name"});
    if (!path) return true;
    std::string_view written = util::trim_white_space(path->text());
    if (written.starts_with('\\')) written.remove_prefix(1);
    if (written.empty() || written.size() > 256 || has_white_space(written)) return true;
    std::string full = prefix.empty() ? std::string(written) : prefix + "\\" + std::string(written);
    const size_t cut = full.rfind('\\');
    const std::string name = cut == std::string::npos ? full : full.substr(cut + 1);
    const std::string ns = cut == std::string::npos ? std::string() : full.substr(0, cut);
    std::optional<Node> alias;
    for (size_t i = 0, seen_as = 0; i < c.child_count(); ++i) {
      std::optional<Node> k = c.child(i);
      if (!k) continue;
      if (k->kind() == "as") seen_as = 1;
      else if (seen_as && k->kind() == "name") alias = k;
    }
    if (!usable_name(name)) return true;
    RawRef ref;
    ref.name = RefText::owned(std::string(name));
    if (!ns.empty()) {
      ref.qualifier = RefText::owned(std::string(ns));
      ref.sub = 1;
    }
    const std::string_view local = alias ? util::trim_white_space(alias->text()) : std::string_view{};
    if (alias && usable_name(local)) ref.alias = RefText::slice(local);
    ref.entity = *entity;
    ref.start = start_of(n);
    ref.end = end_of(n);
    ref.kind = u8(RefKind::Import);
    walk_.pending.emplace_back(std::move(ref));
    if (!functions && !ns.empty())
      module_aliases_[alias ? local : written.substr(written.rfind('\\') + 1)].push_back(
          {ns + "::" + name, start_of(n), end});
    return true;
  };
  each_named_child(n, [&](const Node& c) {
    if (c.kind() == "namespace_use_clause") return clause(c);
    if (c.kind() == "namespace_use_group") each_named_child(c, [&](const Node& g) {
        if (g.kind() == "namespace_use_clause") clause(g);
        return true;
      });
    return true;
  });
}

// Python's `from m import *`: an import of the name "*" qualified by the
// module as written, which binds every public name of m the module does
// not bind itself.
void Walker::note_star_import(const Node& n, uint64_t entity) {
  if (!first_child_of_kinds(n, {"wildcard_import"})) return;
  const std::optional<Node> module = n.field("module_name");
  if (!module) return;
  const std::string_view text = util::trim_white_space(module->text());
  if (text.empty() || has_white_space(text)) return;
  RawRef ref;
  ref.name = RefText::owned(std::string("*"));
  ref.sub = 1;
  ref.qualifier = RefText::slice(text);
  ref.entity = entity;
  ref.start = start_of(n);
  ref.end = end_of(n);
  ref.kind = u8(RefKind::Import);
  walk_.pending.emplace_back(std::move(ref));
}

void Walker::apply_imports(const Node& n) {
  const uint16_t kind = n.kind_id();
  if (n.kind() == "namespace_use_declaration") {
    apply_php_use(n);
    return;
  }
  if (data_.file_modules && n.kind() == "use_declaration")
    if (auto argument = n.field("argument")) note_rust_use(*argument, {}, 0);
  if (n.kind() == "import_declaration" || n.kind() == "using_directive") note_static_import(n);
  for (size_t i = 0; i < data_.imports.size(); ++i) {
    if (i >= spec_.import_kind_ids.size() || spec_.import_kind_ids[i] != kind) continue;
    const ImportSpecData& e = data_.imports[i];
    auto entity = outer_.at(start_of(n));
    if (!entity) continue;
    if (n.kind() == "import_from_statement") note_star_import(n, *entity);
    const bool local = !spec_.local_scope_flags.empty() && local_scope();
    for (const Node& t : select_all(n, e.target)) {
      auto name = e.string_target ? literal_import_name(t) : callee_name(t, kinds_);
      if (!name) continue;
      std::optional<RefText> qualifier;
      switch (e.qualifier.kind) {
        case QualSource::Case::None:
          break;
        case QualSource::Case::NodeField:
          if (auto c = n.field(e.qualifier.field)) {
            std::string_view text = util::trim_white_space(c->text());
            if (n.kind() == "import_from_statement") {
              // Python's `from ..a.b import c`: the module as written, its
              // leading dots included, so the file it names is found from
              // the importing file (`.` alone is the importing package).
              if (!text.empty() && !has_white_space(text)) qualifier = RefText::slice(text);
              break;
            }
            size_t dot = text.rfind('.');
            std::string_view seg =
                util::trim_white_space(dot == std::string_view::npos ? text : text.substr(dot + 1));
            if (!seg.empty() && !has_white_space(seg)) qualifier = RefText::slice(seg);
          }
          break;
        case QualSource::Case::TargetPath: {
          std::optional<Node> q = child_in(t, FieldKey::Name) ? std::optional<Node>(t) : child_in(t, FieldKey::Path);
          if (!q) break;
          auto p = child_in_first(*q, {FieldKey::Path, FieldKey::Scope});
          if (!p) break;
          auto pname = callee_name(*p, kinds_);
          if (pname && *pname != "self" && *pname != "super" && *pname != "crate") qualifier = RefText::slice(*pname);
          break;
        }
      }
      if (!qualifier && n.kind() == "import_declaration" && first_child_of_kinds(n, {"static"}) &&
          !first_child_of_kinds(n, {"asterisk"})) {
        // `import static p.Util.helper;`: the member of the type p.Util.
        const std::string_view text = util::trim_white_space(t.text());
        if (const size_t cut = text.rfind('.'); cut != std::string_view::npos)
          if (std::string path = dotted_path(text.substr(0, cut), false); !path.empty())
            qualifier = RefText::owned(std::move(path));
      }
      if (!qualifier && n.kind() == "import_declaration" && t.kind() == "scoped_identifier" &&
          !first_child_of_kinds(n, {"static"}) && !first_child_of_kinds(n, {"asterisk"})) {
        // Java's `import p.q.Util;`: the type Util of the package p.q.
        const std::string_view text = util::trim_white_space(t.text());
        if (const size_t cut = text.rfind('.'); cut != std::string_view::npos) {
          const std::string_view package = text.substr(0, cut);
          std::string path = dotted_path(package, false);
          if (path.empty() && usable_name(package)) path = std::string(package);
          if (!path.empty()) qualifier = RefText::owned(std::move(path));
        }
      }
      std::optional<RefText> alias;
      if (auto al = child_in(t, FieldKey::Alias)) {
        std::string_view text = util::trim_white_space(al->text());
        if (!has_white_space(text)) alias = RefText::slice(text);
      }
      if (!qualifier && n.kind() == "import_statement") {
        // `import a.b` binds the dotted name a.b, `import a.b as ab` the
        // alias, to the module b of the package a.
        std::optional<Node> dotted;
        if (t.kind() == "dotted_name") dotted = t;
        else if (t.kind() == "aliased_import") dotted = t.field("name");
        const std::string_view text = dotted ? util::trim_white_space(dotted->text()) : std::string_view{};
        if (const size_t cut = text.rfind('.'); cut != std::string_view::npos && !has_white_space(text)) {
          qualifier = RefText::slice(text.substr(0, cut));
          if (!alias) alias = RefText::slice(text);
        }
      }
      if (!alias && e.string_target && (n.kind() == "import_spec" || relative_specifier(*name)))
        if (auto m = module_local_name(n)) alias = RefText::slice(*m);
      if (local) bind_local(alias ? alias->view() : *name, start_of(n), true);
      else note_module_import(n, *name, alias, e.string_target);
      RawRef ref;
      ref.name = RefText::slice(*name);
      // An import a function makes binds only there: LocalImport tells the
      // resolver so (it resolves as any import).
      ref.sub = local ? u8(CallSub::LocalImport) : qualifier ? 1 : 0;
      ref.qualifier = std::move(qualifier);
      ref.alias = std::move(alias);
      ref.entity = *entity;
      ref.start = start_of(n);
      ref.end = end_of(n);
      ref.kind = u8(RefKind::Import);
      walk_.pending.emplace_back(std::move(ref));
      if (e.string_target && n.kind() == "import_statement") {
        if (auto clause = first_child_of_kinds(n, {"import_clause"})) {
          if (auto named = first_child_of_kinds(*clause, {"named_imports"})) imported_names(*named, *name, *entity, n);
          // `import d from "./m"` is `import { default as d } from "./m"`:
          // d is m's default export, whatever m names it.
          if (auto d = first_child_of_kinds(*clause, {"identifier"})) {
            const std::string_view local = util::trim_white_space(d->text());
            if (!local.empty() && !has_white_space(local)) {
              RawRef def;
              def.name = RefText::owned(std::string("default"));
              def.sub = 1;
              def.qualifier = RefText::slice(*name);
              def.alias = RefText::slice(local);
              def.entity = *entity;
              def.start = start_of(n);
              def.end = end_of(n);
              def.kind = u8(RefKind::Import);
              walk_.pending.emplace_back(std::move(def));
            }
          }
        }
      }
    }
  }
}

// What a Rust `use` brings in scope, as far as a bare call needs it: every
// name it writes (`use a::E::{V, W as X}`), and whether it brings in all
// of a type's names (a glob after a capitalized segment: `use self::E::*`,
// `use E::{self, *}`), so that an enum's variants may be called bare.
void Walker::note_rust_use(const Node& n, std::string_view list_path, size_t depth) {
  const std::string_view kind = n.kind();
  if (kind == "identifier") {
    rust_used_.insert(n.text());
    return;
  }
  if (kind == "use_wildcard") {
    std::string_view path = util::trim_white_space(n.text());
    path = util::trim_white_space(path.substr(0, path.size() - (path.ends_with("*") ? 1 : 0)));
    if (path.ends_with("::")) path = util::trim_white_space(path.substr(0, path.size() - 2));
    if (path.empty()) path = list_path;
    const size_t cut = path.rfind("::");
    const std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 2);
    if (!last.empty() && last.front() >= 'A' && last.front() <= 'Z') rust_glob_type_ = true;
    return;
  }
  constexpr size_t kMaxUseDepth = 16;
  if (depth >= kMaxUseDepth) return;
  if (kind == "scoped_use_list")
    if (auto path = n.field("path")) list_path = util::trim_white_space(path->text());
  for_named_children(n, [&](const Node& c) {
    note_rust_use(c, list_path, depth + 1);
    return true;
  });
}

// The name an import gives the whole module it names, where the import
// says it: `import * as ns from "./m"` (a namespace import) and Go's
// `import u "example.com/m/util"`. Go's blank and dot imports bind none.
std::optional<std::string_view> Walker::module_local_name(const Node& n) {
  std::optional<Node> named;
  if (n.kind() == "import_spec") {
    named = n.field("name");
  } else if (auto clause = first_child_of_kinds(n, {"import_clause"})) {
    if (auto ns = first_child_of_kinds(*clause, {"namespace_import"}))
      named = first_child_of_kinds(*ns, {"identifier"});
  }
  if (!named) return std::nullopt;
  const std::string_view text = util::trim_white_space(named->text());
  if (text.empty() || text == "_" || text == "." || has_white_space(text)) return std::nullopt;
  return text;
}

// One import reference per name a module import binds (`{ h, g as k }` of
// an import statement, `{ h, g: k }` of a destructured require), qualified
// by the module's specifier, so each resolves to its definition in the
// file a relative specifier names, and a name a package outside the tree
// binds is known as such.
void Walker::imported_names(const Node& list, std::string_view specifier, uint64_t entity, const Node& at,
                            bool local) {
  auto emit = [&](std::string_view name, std::optional<std::string_view> alias) {
    name = util::trim_white_space(name);
    if (name.empty() || has_white_space(name)) return;
    RawRef ref;
    ref.name = RefText::slice(name);
    ref.sub = local ? u8(CallSub::LocalImport) : 1;
    ref.qualifier = RefText::slice(specifier);
    if (alias) {
      const std::string_view a = util::trim_white_space(*alias);
      if (!a.empty() && !has_white_space(a) && a != name) ref.alias = RefText::slice(a);
    }
    ref.entity = entity;
    ref.start = start_of(at);
    ref.end = end_of(at);
    ref.kind = u8(RefKind::Import);
    walk_.pending.emplace_back(std::move(ref));
  };
  // One pass over the children: stepping to each by its index would walk
  // the list once per name.
  core::ChildSteps kids(list.raw(), true);
  TSNode raw;
  while (kids.next(raw)) {
    const Node c(&list.doc(), raw);
    const std::string_view kind = c.kind();
    if (kind == "import_specifier") {
      auto name = c.field("name");
      if (!name) continue;
      auto alias = c.field("alias");
      emit(name->text(), alias ? std::optional<std::string_view>(alias->text()) : std::nullopt);
    } else if (kind == "shorthand_property_identifier_pattern") {
      emit(c.text(), std::nullopt);
    } else if (kind == "pair_pattern") {
      auto key = c.field("key");
      auto value = c.field("value");
      if (!key || !value || value->kind() != "identifier") continue;
      emit(key->text(), value->text());
    }
  }
}

void Walker::note_module_import(const Node& n, std::string_view name, const std::optional<RefText>& alias,
                                bool string_target) {
  if (alias) {
    module_imported_.insert(module_head(alias->view()));
  } else if (!string_target) {
    module_imported_.insert(module_head(name));
  } else if (n.kind() == "import_spec") {
    // Go: the package's name, its path's last element (past a major
    // version suffix).
    std::string_view last = name.substr(name.rfind('/') + 1);
    const bool version = last.size() >= 2 && last[0] == 'v' &&
                         last.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
    if (version && last.size() < name.size()) {
      const std::string_view before = name.substr(0, name.size() - last.size() - 1);
      last = before.substr(before.rfind('/') + 1);
    }
    module_imported_.insert(module_head(last));
  }
}

// Whether the module name `qualifier` leads with is bound anew, not by an
// import, before `at` in a function scope holding `at`.
bool Walker::shadows_module(std::string_view qualifier, uint32_t at) const {
  if (module_imported_.empty() || local_names_.empty()) return false;
  const std::string_view head = module_head(qualifier);
  if (!module_imported_.count(head)) return false;
  auto it = local_names_.find(head);
  if (it == local_names_.end()) return false;
  for (const LocalName& b : it->second)
    if (!b.import && b.at < at && b.scope_start <= at && at < b.scope_end) return true;
  return false;
}

// Whether a type item of a scope holding `at` declares `name` there.
bool Walker::type_declared_locally(std::string_view name, uint32_t at) const {
  auto it = local_names_.find(name);
  if (it == local_names_.end()) return false;
  for (const LocalName& b : it->second)
    if (b.type_item && b.at <= at && b.scope_start <= at && at < b.scope_end) return true;
  return false;
}

// Whether an import of the calling function binds `head` before `at`.
bool Walker::imported_locally(std::string_view head, uint32_t at) const {
  auto it = local_names_.find(head);
  if (it == local_names_.end()) return false;
  for (const LocalName& b : it->second)
    if (b.import && b.at < at && b.scope_start <= at && at < b.scope_end) return true;
  return false;
}

// After the walk: a call through a module's name that a top-level binding
// rebinds after its import (`import a; a = b`, `del a`) has a receiver of
// unknown type where it may run after the rebinding: anywhere but at the
// top level before it, or in a function whose own import binds the name.
void Walker::settle_rebound_modules() {
  if (module_rebound_.empty()) return;
  auto place = module_call_places_.begin();
  for (size_t i = 0; i < walk_.pending.size(); ++i) {
    auto* ref = std::get_if<RawRef>(&walk_.pending[i]);
    if (ref == nullptr || ref->kind != u8(RefKind::Call) || ref->sub != u8(CallSub::NamedReceiver) || !ref->qualifier)
      continue;
    auto rebound = module_rebound_.find(module_head(ref->qualifier->view()));
    if (rebound == module_rebound_.end()) continue;
    while (place != module_call_places_.end() && place->pending < i) ++place;
    if (place != module_call_places_.end() && place->pending == i &&
        (place->imported_locally || (place->top_level && place->start < rebound->second)))
      continue;
    ref->sub = u8(CallSub::SelfOrUnknown);
    ref->qualifier.reset();
  }
}

// Whether the node being processed lies outside every function and type
// body.
bool Walker::top_level() const {
  const size_t scope = innermost(scope_slot_), type = innermost(type_slot_);
  return (scope == kNoScope || scope == 0) && (type == kNoScope || type == 0);
}

// An Elixir `alias` or `import` of a module (`alias A.B`, `alias A.B, as:
// C`, `alias A.{B, C}`, `import A.B`): it holds from the directive to the
// end of the block it stands in. A name an earlier alias gives is read
// through that alias.
void Walker::note_module_directive(bool import, const Node& target, const Node& arguments) {
  const std::optional<Node> block = parent();
  const uint32_t start = start_of(target), end = block ? end_of(*block) : UINT32_MAX;
  auto full_name = [&](std::string_view text) {
    std::optional<std::string> full = module_alias_at(text, start);
    return full ? std::move(*full) : std::string(text);
  };
  // `local` views the source.
  auto add = [&](std::string full, std::string_view local) {
    if (full.empty() || full.size() > 256 || has_white_space(full) || local.empty()) return;
    if (import) module_imports_.push_back({std::move(full), start, end});
    else module_aliases_[local].push_back({std::move(full), start, end});
  };
  auto last_segment = [](std::string_view written) { return written.substr(written.rfind('.') + 1); };
  if (target.kind() == "alias") {
    const std::string_view written = util::trim_white_space(target.text());
    std::string_view local = last_segment(written);
    // `as: C` among the arguments after the module.
    each_named_child(arguments, [&](const Node& k) {
      if (k.kind() != "keywords") return true;
      for_named_children(k, [&](const Node& pair) {
        auto key = named_child_at(pair, 0);
        auto value = named_child_at(pair, 1);
        if (key && value && util::trim_white_space(key->text()) == "as:" && value->kind() == "alias")
          local = util::trim_white_space(value->text());
        return true;
      });
      return false;
    });
    add(full_name(written), local);
    return;
  }
  // `A.{B, C}`: each name of the braces under A.
  const std::optional<Node> base = named_child_at(target, 0);
  const std::optional<Node> names = last_named_child(target);
  if (!base || !names || base->kind() != "alias" || names->kind() != "tuple") return;
  const std::string prefix = full_name(util::trim_white_space(base->text()));
  for_named_children(*names, [&](const Node& b) {
    if (b.kind() != "alias") return true;
    const std::string_view written = util::trim_white_space(b.text());
    add(prefix + "." + std::string(written), last_segment(written));
    return true;
  });
}

// The whole name of the module an Elixir name written at `at` names
// through an alias in scope (its first segment the alias), or none.
std::optional<std::string> Walker::module_alias_at(std::string_view name, uint32_t at) const {
  if (module_aliases_.empty()) return std::nullopt;
  const std::string_view head = name.substr(0, name.find('.'));
  auto it = module_aliases_.find(head);
  if (it == module_aliases_.end()) return std::nullopt;
  for (auto a = it->second.rbegin(); a != it->second.rend(); ++a)
    if (a->start < at && at < a->end) return a->full + std::string(name.substr(head.size()));
  return std::nullopt;
}

// The reach list of the modules an Elixir `import` in scope at `at` names,
// or none: marked '?', as a module may lie outside the tree.
std::optional<std::string> Walker::imported_modules_at(uint32_t at) const {
  std::string reach("?");
  for (const ModuleAlias& m : module_imports_)
    if (m.start < at && at < m.end) {
      reach.push_back('\x1e');
      reach.append(m.full);
    }
  if (reach.size() == 1) return std::nullopt;
  return reach;
}

}  // namespace pelnar::references
