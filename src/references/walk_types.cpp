// Types in the reference walk: type bindings of names, the names type
// parameters declare, type uses and the supertypes a type header names.
#include "core/kind_walk.h"
#include "references/walker.h"

#include "util/unicode.h"

namespace pelnar::references {

namespace {

std::optional<RefText> cleaned_type(const Node& n) {
  auto t = typefacts::clean_type_text(std::string(n.text()));
  if (!t) return std::nullopt;
  return RefText::owned(std::move(*t));
}

}  // namespace

// A type binding of the name written at `name`, held in the scope that
// binds it: a field in its type's body (only where bare names reach a
// type's members: elsewhere a field is read through its object, never as a
// bare name), anything else in the innermost function, or the file.
void Walker::add_binding(const Node& name, std::string_view text, std::optional<RefText> type, uint32_t position,
                         BindOrigin origin, bool field) {
  std::optional<std::pair<uint32_t, uint32_t>> scope;
  if (field) {
    if (data_.bare_calls != BareCalls::ImplicitReceiver) return;
    if (const size_t t = innermost(type_slot_); t != kNoScope) {
      const Node a = ancestor(t);
      scope = std::pair{start_of(a), end_of(a)};
    }
  } else {
    scope = local_scope();
  }
  RawBinding b{RefText::slice(text), nested_type_or(std::move(type)), position, u8(origin), start_of(name)};
  if (scope) std::tie(b.scope_start, b.scope_end) = *scope;
  bindings_.push_back(std::move(b));
}

void Walker::apply_typefact(const Node& n, const TypeFactRule& rule) {
  const RuleFields& f = fields_of(rule);
  const bool field = rule.origin == BindOrigin::Field;
  // A type the language writes for "infer it" (Java's `var`) names none.
  auto written = [&](const Node& t) {
    std::optional<RefText> type = cleaned_type(t);
    if (type && contains_text(data_.type_placeholders, type->view())) type.reset();
    return type;
  };
  // A type named by what the calling function binds itself (a class it
  // declares, a local holding a class) is none of the tree's namesakes:
  // unknown, as the index holds no definition inside a function.
  const std::pair<uint32_t, uint32_t> own{start_of(n), end_of_processed(n)};
  auto outside = [&](std::optional<RefText> type) {
    if (type && bound_locally(type->view(), own.first, own)) type.reset();
    return type;
  };
  switch (rule.rule_type) {
    case TypeFactRuleType::Declaration: {
      // Every name the declaration binds (Go's `a, b int`).
      std::vector<Node> names;
      if (rule.name_field.empty()) {
        if (auto first = named_child_at(n, 0)) names.push_back(*first);
      } else if (!pelnar_field_may_repeat(n.raw(), f.name)) {
        if (auto c = n.field_by_id(f.name)) names.push_back(*c);
      } else {
        for (const Node& c : n.field_children_by_id(f.name)) names.push_back(c);
      }
      std::erase_if(names, [](const Node& c) { return !usable_name(c.text()); });
      if (names.empty()) return;
      std::optional<RefText> type;
      BindOrigin origin = rule.origin;
      if (rule.type_field)
        if (auto t = n.field_by_id(f.type)) type = outside(written(*t));
      // A value's constructor types the one name it is assigned to (of
      // `var a, b = X{}, Y{}` it would name the first's type only).
      if (!type && rule.value_field && names.size() == 1)
        if (auto v = n.field_by_id(f.value)) {
          type = outside(typefacts::constructor_name_at(*v, 0));
          origin = BindOrigin::Constructed;
        }
      // A name bound with no type read is declared all the same, so that no
      // namesake's type outside its scope is taken for it.
      if (!type) origin = rule.origin == BindOrigin::Parameter ? BindOrigin::Parameter : BindOrigin::Declared;
      for (const Node& name : names) add_binding(name, name.text(), type, start_of(n), origin, field);
      return;
    }
    case TypeFactRuleType::ParameterList: {
      each_named_child(n, [&](const Node& c) {
        const uint32_t kind = kinds_.of(c.raw());
        std::optional<Node> name;
        std::optional<RefText> type;
        if (kind & kPlainParameter) {
          name = c;
          // `*args`, `**kw`: the name past the stars.
          if (!(kinds_.of(c.raw()) & kNameKind))
            if (auto inner = named_child_at(c, 0)) name = inner;
        } else if (kind & kTypedParameter) {
          name = named_child_at(c, 0);
          if (name)
            if (auto t = child_in(c, FieldKey::Type)) type = outside(cleaned_type(*t));
        } else if (kind & (kDefaultParameter | kTypedDefaultParameter)) {
          name = child_in(c, FieldKey::Name);
          if (name && (kind & kTypedDefaultParameter))
            if (auto t = child_in(c, FieldKey::Type)) type = outside(cleaned_type(*t));
        }
        if (!name) return true;
        const std::string_view text = kind & kPlainParameter ? c.text() : name->text();
        std::string_view bare = text;
        if (bare.starts_with("**")) bare.remove_prefix(2);
        else if (bare.starts_with("*")) bare.remove_prefix(1);
        if (bare.empty() || text.size() > kMaxNameBytes || !typefacts::is_simple_name(bare)) return true;
        add_binding(*name, text, std::move(type), start_of(c), rule.origin, false);
        return true;
      });
      return;
    }
    case TypeFactRuleType::DeclaratorList: {
      std::optional<RefText> declared;
      if (rule.type_field)
        if (auto t = n.field_by_id(f.type)) declared = outside(written(*t));
      each_named_child(n, [&](const Node& d) {
        if (!(kinds_.of(d.raw()) & kVariableDeclarator)) return true;
        auto name = child_in(d, FieldKey::Name);
        if (!name || !usable_name(name->text())) return true;
        if (declared) {
          add_binding(*name, name->text(), declared, start_of(d), rule.origin, field);
          return true;
        }
        std::optional<RefText> made;
        if (auto v = child_in(d, FieldKey::Value)) made = outside(typefacts::constructor_name_at(*v, 0));
        const BindOrigin origin = made ? BindOrigin::Constructed : BindOrigin::Declared;
        add_binding(*name, name->text(), std::move(made), start_of(d), origin, field);
        return true;
      });
      return;
    }
    case TypeFactRuleType::NameAndType: {
      const std::optional<Node> name = named_child_at(n, 0);
      if (!name || !usable_name(name->text())) return;
      std::optional<RefText> type;
      if (const std::optional<Node> t = named_child_at(n, 1)) {
        const std::string_view k = t->kind();
        if (k == "user_type" || k == "nullable_type" || k == "not_nullable_type") type = outside(written(*t));
      }
      add_binding(*name, name->text(), std::move(type), start_of(n), rule.origin, false);
      return;
    }
    case TypeFactRuleType::ReturnType: {
      auto name = n.field_by_id(f.name);
      if (!name || !usable_name(name->text()) || !rule.type_field) return;
      auto t = n.field_by_id(f.type);
      if (!t) return;
      auto type = cleaned_type(*t);
      if (!type) return;
      std::string_view tv = type->view();
      if (tv == "void" || tv == "None" || !typefacts::is_simple_name(tv)) return;
      add_binding(*name, name->text(), std::move(type), start_of(n), BindOrigin::Return, false);
      return;
    }
  }
}

void Walker::declare_type_params(const Node& n) {
  auto p = parent();
  const Node& scope = p ? *p : n;
  const uint32_t s = start_of(scope), e = end_of(scope);
  auto plain = [](std::string_view k) {
    return k == "identifier" || k == "simple_identifier" || k == "type_identifier";
  };
  each_named_child(n, [&](const Node& c) {
    std::optional<Node> name;
    if (plain(c.kind())) {
      name = c;
    } else if (auto nm = child_in(c, FieldKey::Name)) {
      name = nm;
    } else if (auto left = child_in(c, FieldKey::Left); left && plain(left->kind())) {
      name = left;
    }
    if (name) {
      walk_.locals.push_back({s, e, RefText::slice(util::trim_white_space(name->text()))});
      open_type_params_.push_back(walk_.locals.back());
    }
    return true;
  });
}

// Whether `name` is a type parameter whose scope holds `at`.
bool Walker::is_type_param(std::string_view name, uint32_t at) {
  while (!open_type_params_.empty() && open_type_params_.back().end <= at) open_type_params_.pop_back();
  for (const LocalDecl& d : open_type_params_)
    if (d.start <= at && at < d.end && d.name.view() == name) return true;
  return false;
}

void Walker::apply_type(const Node& n) {
  auto p = parent();
  if (!p) return;
  if (auto declared = child_in(*p, FieldKey::Name); declared && *declared == n) {
    if (!(kinds_.of(p->raw()) & kTypeRefWrapper) || child_in(*p, FieldKey::Body)) return;
  }
  if (is_implements_kind(*p)) return;
  if (ancestors() >= 2 && is_implements_kind(ancestor(ancestors() - 2))) return;
  auto name = callee_name(n, kinds_);
  if (!name) return;
  auto entity = cursor_.enclosing(start_of(n));
  if (!entity) return;
  if (contains_text(data_.type_placeholders, *name)) return;
  walk_.pending.emplace_back(TypeName{{RefText::slice(*name), *entity, start_of(n), end_of(n)}});
}

void Walker::apply_implements(const Node& n, const ImplSpecData& e) {
  auto entity = cursor_.enclosing(start_of(n));
  if (!entity) return;
  std::vector<Node> targets;
  if (e.target) targets = select_all(n, *e.target);
  else targets.push_back(n);
  static const std::string kSuperKinds[] = {"type_identifier", "identifier", "constant", "alias"};
  auto add = [&](std::string_view name) {
    if (contains_text(data_.type_placeholders, name)) return;
    walk_.pending.emplace_back(SuperName{{RefText::slice(name), *entity, start_of(n), end_of(n)}});
  };
  for (const Node& t : targets) {
    if (auto name = callee_name(t, kinds_)) {
      add(*name);
      continue;
    }
    for (const Node& d : first_descendants_of_kinds(t, kSuperKinds))
      if (auto name = callee_name(d, kinds_)) add(*name);
  }
}

// A type named by its simple name where a type body around the node
// declares a type so named: its path (`Outer::T`), so the nested type is
// told from a type of the same name declared elsewhere.
std::optional<RefText> Walker::nested_type_or(std::optional<RefText> type) {
  if (!type || data_.bare_calls != BareCalls::ImplicitReceiver || !typefacts::is_simple_name(type->view()))
    return type;
  if (auto path = nested_type_path(type->view())) return RefText::owned(std::move(*path));
  return type;
}

}  // namespace pelnar::references
