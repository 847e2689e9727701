/*
 * Computes the text transforms of a match and stores their results in its environment.
 * insert_text_transform fetches the source through transform_source_text, passes it to
 * compute_text_transform and binds the outcome, where a later transform can read it as its own
 * source. Steps must therefore run in dependency order.
 */
#include "rules/transform/transform_eval.h"

#include "rules/transform/transform_text.h"
#include "util/utf8.h"
#include "util/utf8_lossy.h"

namespace pelnar::rules {

std::optional<std::string> transform_source_text(const core::MetaVariable& var, const core::MetaVarEnv& env,
                                                 size_t window) {
  auto bytes = env.get_var_bytes_impl(var);
  if (!bytes) return std::nullopt;
  // Cut before the validity check, so bytes beyond the window are neither checked nor repaired.
  bytes = utf8::prefix(*bytes, window);
  if (utf8::valid(*bytes)) return std::string(*bytes);
  return utf8::to_valid(*bytes);
}

std::string compute_text_transform(const CompiledTrans& trans, std::string_view text) {
  return std::visit(
      [&](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Substring<core::MetaVariable>>) {
          return substring_chars(text, r.start_char, r.end_char);
        } else if constexpr (std::is_same_v<R, Replace<core::MetaVariable>>) {
          // The expression is dereferenced unchecked, so the record must hold a compiled one.
          return replace_all(*r.replace, r.by, text);
        } else if constexpr (std::is_same_v<R, Convert<core::MetaVariable>>) {
          return apply_case(r.to_case, text, r.separated_by);
        } else {
          // Rewrite falls through to here; CompiledTransformStep::insert handles that kind itself
          // and does not call this function for it.
          return std::string();
        }
      },
      trans.variant());
}

void insert_text_transform(const CompiledTrans& trans, core::VarName name, core::MetaVarEnv& env, size_t window) {
  const core::MetaVariable& source = trans.source();
  env.insert_transformation(source, name, std::string());
  // Copied before the environment changes again: the source may be another
  // transform's stored text.
  std::optional<std::string> text = transform_source_text(source, env, window);
  std::string result;
  if (text) result = compute_text_transform(trans, *text);
  env.insert_transformation(source, name, std::move(result));
}

}  // namespace pelnar::rules
