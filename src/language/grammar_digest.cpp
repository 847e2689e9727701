/*
 * Hashes the identity of tree-sitter grammars, so that a change in a grammar's names or table
 * sizes shows up as a different number. grammar_digest_of does the work for one grammar and the
 * two grammar_digest overloads cache its results, one for built-in languages and one for
 * registered ones. global_grammar_stamp folds the digests of all languages into a single value.
 */
#include "language/grammar_digest.h"

#include <tree_sitter/api.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "language/registry.h"
#include "util/utf8.h"

namespace pelnar::language {
namespace {

// Owns one streaming hash state. Copying is disabled because two owners would free the same state
// twice.
struct XxhState {
  XXH3_state_t* s;
  XxhState() : s(XXH3_createState()) {
    if (!s) throw std::bad_alloc();
    XXH3_64bits_reset(s);
  }
  ~XxhState() { XXH3_freeState(s); }
  XxhState(const XxhState&) = delete;
  XxhState& operator=(const XxhState&) = delete;
  void bytes(const void* p, size_t n) { XXH3_64bits_update(s, p, n); }
  void text(std::string_view t) { bytes(t.data(), t.size()); }
  // Bytes are written lowest first whatever the host's order: 0x0102 is hashed as 02 01 and six
  // zero bytes.
  void u64(uint64_t v) {
    uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(v >> (8 * i));
    bytes(le, 8);
  }
  void byte(uint8_t b) { bytes(&b, 1); }
  uint64_t digest() const { return XXH3_64bits_digest(s); }
};

// A null name passes here, and the callers then leave its text out of the hash.
bool name_ok(const char* name) { return name == nullptr || utf8::valid(name); }

uint64_t digest_or_die(const TSLanguage* g, std::string_view what) {
  auto d = grammar_digest_of(g);
  // Every grammar we ship is checked by the test suite; a registered
  // grammar is checked when it is registered. Reaching this is a broken
  // invariant, reported as an exception to the caller's boundary.
  if (!d) throw std::runtime_error(std::string(what) + ": " + d.error());
  return *d;
}

}  // namespace

Result<uint64_t, std::string> grammar_digest_of(const TSLanguage* g) {
  XxhState h;
  const char* name = ts_language_name(g);
  if (!name_ok(name)) return Err(std::string("grammar name is not valid UTF-8"));
  if (name) h.text(name);
  h.u64(ts_language_abi_version(g));
  // A grammar without metadata adds no bytes here, so its digest differs from that of one with
  // version 0.0.0.
  if (const TSLanguageMetadata* meta = ts_language_metadata(g)) {
    h.byte(meta->major_version);
    h.byte(meta->minor_version);
    h.byte(meta->patch_version);
  }
  uint32_t symbols = ts_language_symbol_count(g);
  uint32_t fields = ts_language_field_count(g);
  h.u64(symbols);
  h.u64(ts_language_state_count(g));
  h.u64(fields);
  for (uint32_t i = 0; i < symbols; ++i) {
    auto sym = static_cast<TSSymbol>(i);
    const char* sname = ts_language_symbol_name(g, sym);
    if (!name_ok(sname)) return Err(std::string("symbol name is not valid UTF-8"));
    if (sname) {
      // The type byte keeps a named rule apart from an anonymous token with the same text.
      h.text(sname);
      h.byte(ts_language_symbol_type(g, sym) == TSSymbolTypeRegular ? 1 : 0);
    }
    // 0xFF cannot occur in valid UTF-8, so it marks the end of a name without ambiguity: "ab", "c"
    // and "a", "bc" hash differently. A symbol without a name leaves just this byte.
    h.byte(0xFF);
  }
  // Field ids start at 1, as tree-sitter uses 0 for "no field", so the last id equals the count.
  for (uint32_t f = 1; f <= fields; ++f) {
    const char* fname = ts_language_field_name_for_id(g, static_cast<TSFieldId>(f));
    if (!name_ok(fname)) return Err(std::string("field name is not valid UTF-8"));
    if (fname) h.text(fname);
    h.byte(0xFF);
  }
  return h.digest();
}

uint64_t grammar_digest(SupportLang lang) {
  // Built once, under the language's thread-safe static initialisation. If digest_or_die throws,
  // the cache stays unset and the next call tries again.
  static const std::array<uint64_t, kSupportLangCount> cache = [] {
    std::array<uint64_t, kSupportLangCount> out{};
    for (SupportLang l : all()) {
      const TSLanguage* g = grammar(l);
      out[static_cast<size_t>(l)] = digest_or_die(g, display_name(l));
      ts_language_delete(g);
    }
    return out;
  }();
  return cache[static_cast<size_t>(lang)];
}

uint64_t grammar_digest(SgLang lang) {
  if (lang.is_builtin()) return grammar_digest(lang.builtin());
  const DynamicRegistry* reg = dynamic_registry();
  // The registry is set once and a registered handle only exists after it
  // is set, so the cache built at first use covers every registered grammar.
  static const std::vector<uint64_t> cache = [reg] {
    std::vector<uint64_t> out;
    for (const auto& e : reg->langs) {
      // Takes its own reference, which the delete below gives back, so the registry's grammar
      // stays usable.
      const TSLanguage* g = ts_language_copy(e.grammar);
      out.push_back(digest_or_die(g, e.name));
      ts_language_delete(g);
    }
    return out;
  }();
  for (uint32_t i = 0; i < reg->langs.size() && i < cache.size(); ++i) {
    // cache[i] belongs to langs[i] because both follow registry order. The handle is rebuilt from
    // position and expando character to find its entry.
    if (SgLang::dynamic(reg->langs[i].expando_char, i) == lang) return cache[i];
  }
  const TSLanguage* g = ts_language_copy(reg->langs[lang.position()].grammar);
  uint64_t d = digest_or_die(g, reg->langs[lang.position()].name);
  ts_language_delete(g);
  return d;
}

uint64_t global_grammar_stamp() {
  std::vector<std::pair<std::string, uint64_t>> pairs;
  for (SgLang l : SgLang::all_languages()) pairs.emplace_back(l.display(), grammar_digest(l));
  // Makes the stamp independent of the order in which languages are listed.
  std::sort(pairs.begin(), pairs.end());
  XxhState h;
  h.text("pelnar-grammar-stamp/v2\n");
  h.u64(pairs.size());
  for (const auto& [name, digest] : pairs) {
    h.text(name);
    h.byte(0x00);
    h.u64(digest);
  }
  return h.digest();
}

}  // namespace pelnar::language
