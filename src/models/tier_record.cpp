/*
 * Loads a generation's JSON record into a PersistedTierRecord: the directory is resolved to a
 * generation, the file is read as bounded UTF-8 text, and the fields are checked one by one. A
 * failure at any step gives none without saying why. Five keys are required; the others keep the
 * struct's defaults when absent.
 */
#include "models/tier_record.h"

#include <nlohmann/json.hpp>

#include "kg/index_dir.h"
#include "models/side_files.h"
#include "util/utf8.h"

namespace pelnar::models {

std::optional<std::string> read_utf8_file(const std::string& path, uint64_t max_bytes) {
  auto text = util::read_index_text(path, max_bytes);
  if (!text || !utf8::valid(*text)) return std::nullopt;
  return std::move(text).value();
}

std::optional<unsigned __int128> parse_hex128(std::string_view text) {
  // A lone plus sign leaves the text empty, which the next check refuses.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // The top four bits must be clear before the shift, or a digit would be lost. The limit is on
    // the value, not the length: 33 digits pass when the first is 0.
    if (v >> 124) return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

std::optional<PersistedTierRecord> parse_tier_record(std::string_view text) {
  using nlohmann::json;
  // The false turns exceptions off, so malformed text gives a discarded value.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  PersistedTierRecord r;
  auto field = [&](const char* key) -> const json* {
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  const json* v = field("model_id");
  if (!v || !v->is_string()) return std::nullopt;
  r.model_id = v->get<std::string>();
  v = field("dim");
  // This refuses negative numbers and floats such as 256.0.
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  r.dim = v->get<uint64_t>();
  v = field("normalization");
  if (!v || !v->is_string()) return std::nullopt;
  r.normalization = v->get<std::string>();
  v = field("version");
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  r.version = static_cast<uint32_t>(v->get<uint64_t>());
  v = field("learned");
  if (!v || !v->is_boolean()) return std::nullopt;
  r.learned = v->get<bool>();
  // A value of the wrong type is ignored here and the default stays, as for retrofit and
  // train_kinds. For weights_hash, note and bm25 null counts as absent, but another wrong type
  // refuses the record.
  if ((v = field("tier")) && v->is_string()) r.tier = v->get<std::string>();
  if ((v = field("weights_hash")) && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    r.weights_hash = parse_hex128(v->get_ref<const std::string&>());
    if (!r.weights_hash) return std::nullopt;
  }
  if ((v = field("note")) && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    r.note = v->get<std::string>();
  }
  if ((v = field("retrofit")) && v->is_string()) r.retrofit = v->get<std::string>();
  if ((v = field("bm25")) && !v->is_null()) {
    if (!v->is_boolean()) return std::nullopt;
    r.bm25 = v->get<bool>();
  }
  if ((v = field("train_kinds")) && v->is_string()) r.train_kinds = v->get<std::string>();
  return r;
}

std::optional<PersistedTierRecord> persisted_tier_record(const std::string& dir) {
  const std::string gen = kg::resolve_index_dir(dir);
  auto text = read_utf8_file(gen + "/ann.model.json", kRecordMaxBytes);
  if (!text) return std::nullopt;
  return parse_tier_record(*text);
}

std::optional<ann::ModelProvenance> persisted_model_provenance(const std::string& dir) {
  auto r = persisted_tier_record(dir);
  if (!r) return std::nullopt;
  return r->provenance();
}

}  // namespace pelnar::models
