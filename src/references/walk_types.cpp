// Types in the reference walk: type bindings of names, the names type
// parameters declare, type uses and the supertypes a type header names.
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

void Walker::apply_typefact(const Node& n, const TypeFactRule& rule) {
  const RuleFields& f = fields_of(rule);
  switch (rule.rule_type) {
    case TypeFactRuleType::Declaration: {
      std::optional<Node> name = rule.name_field.empty() ? named_child_at(n, 0) : n.field_by_id(f.name);
      if (!name || !usable_name(name->text())) return;
      std::optional<RefText> type;
      uint8_t origin = u8(rule.origin);
      if (rule.type_field)
        if (auto t = n.field_by_id(f.type)) type = cleaned_type(*t);
      if (!type && rule.value_field)
        if (auto v = n.field_by_id(f.value)) {
          type = typefacts::constructor_name_at(*v, 0);
          origin = u8(BindOrigin::Constructed);
        }
      if (!type) {
        if (rule.origin != BindOrigin::Parameter) return;
        origin = u8(BindOrigin::Parameter);
      }
      bindings_.push_back({RefText::slice(name->text()), nested_type_or(std::move(type)), start_of(n), origin});
      return;
    }
    case TypeFactRuleType::ParameterList: {
      each_named_child(n, [&](const Node& c) {
        const uint32_t kind = kinds_.of(c.raw());
        std::optional<std::string_view> name;
        std::optional<RefText> type;
        if (kind & kPlainParameter) {
          name = c.text();
        } else if (kind & kTypedParameter) {
          if (auto first = named_child_at(c, 0)) name = first->text();
          if (name)
            if (auto t = child_in(c, FieldKey::Type)) type = cleaned_type(*t);
        } else if (kind & (kDefaultParameter | kTypedDefaultParameter)) {
          if (auto nm = child_in(c, FieldKey::Name)) name = nm->text();
          if (name && (kind & kTypedDefaultParameter))
            if (auto t = child_in(c, FieldKey::Type)) type = cleaned_type(*t);
        }
        if (!name) return true;
        std::string_view bare = *name;
        if (bare.starts_with("**")) bare.remove_prefix(2);
        else if (bare.starts_with("*")) bare.remove_prefix(1);
        if (bare.empty() || name->size() > kMaxNameBytes || !typefacts::is_simple_name(bare)) return true;
        bindings_.push_back(
            {RefText::slice(*name), nested_type_or(std::move(type)), start_of(c), u8(BindOrigin::Parameter)});
        return true;
      });
      return;
    }
    case TypeFactRuleType::DeclaratorList: {
      std::optional<RefText> declared;
      if (rule.type_field)
        if (auto t = n.field_by_id(f.type)) declared = cleaned_type(*t);
      if (declared && declared->view() == "var") declared.reset();
      each_named_child(n, [&](const Node& d) {
        if (!(kinds_.of(d.raw()) & kVariableDeclarator)) return true;
        auto name = child_in(d, FieldKey::Name);
        if (!name || !usable_name(name->text())) return true;
        if (declared) {
          bindings_.push_back({RefText::slice(name->text()), nested_type_or(declared), start_of(d), u8(rule.origin)});
        } else if (auto v = child_in(d, FieldKey::Value)) {
          if (auto t = typefacts::constructor_name_at(*v, 0))
            bindings_.push_back({RefText::slice(name->text()), nested_type_or(std::move(*t)), start_of(d),
                                 u8(BindOrigin::Constructed)});
        }
        return true;
      });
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
      bindings_.push_back(
          {RefText::slice(name->text()), nested_type_or(std::move(type)), start_of(n), u8(BindOrigin::Return)});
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
