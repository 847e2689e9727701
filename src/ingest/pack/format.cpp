/*
 * Chooses the pack layout from the environment, builds bucket file names and recognises the
 * artifact names of the bucketed layout by their text alone, without touching the file system.
 */
#include "ingest/pack/format.h"

#include "core/text.h"
#include "trace/phase_trace.h"
#include "util/env.h"
#include "util/utf8.h"

namespace pelnar::ingest::pack {

PackFormat PackFormat::from_env() {
  auto v = env::get("PELNAR_FORMAT");
  // A value that is not UTF-8 is treated like an unset one and leaves no trace line.
  if (!v || v->empty() || !utf8::valid(*v)) return {Bucketed};
  if (*v == "flat") return {Flat};
  if (*v == "next") return {Bucketed};
  trace::phase_stamp("format: unknown PELNAR_FORMAT value " + core::debug_quoted(*v) +
                     " \u2014 using the bucketed default");
  return {Bucketed};
}

std::string bucket_file_name(uint32_t n) { return std::to_string(n) + ".pack"; }
std::string bucket_temp_name(uint32_t n) { return std::to_string(n) + ".pack.tmp"; }

bool is_pack_member(std::string_view name) {
  if (name == "products/toc.bin") return true;
  constexpr std::string_view prefix = "products/";
  constexpr std::string_view suffix = ".pack";
  // The 1 stands for at least one digit: "products/7.pack" has 9 + 1 + 5 = 15 characters, the
  // shortest name accepted.
  if (name.size() < prefix.size() + suffix.size() + 1) return false;
  if (name.substr(0, prefix.size()) != prefix) return false;
  if (name.substr(name.size() - suffix.size()) != suffix) return false;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // Only the digit count is limited, so "007" and numbers of kMaxBuckets or above pass too.
  if (digits.empty() || digits.size() > 5) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  auto v = env::parse_unsigned(text);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

}  // namespace pelnar::ingest::pack
