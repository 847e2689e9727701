// The process-wide registry of grammars loaded at run time. It is set at most
// once; until then every lookup sees it empty. Readers take no lock: the
// registry (entries and extension index together) is published through one
// atomic pointer after it is complete, so a reader that finds an extension
// in the index also finds its entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct TSLanguage;

namespace pelnar::language {

struct DynamicEntry {
  std::string name;              // registered name, compared exactly
  const TSLanguage* grammar;     // owned by the registry for the process life
  void* library;                 // the open library; stays loaded with the entry
  char32_t meta_var_char;
  char32_t expando_char;
  // What the entry was registered from: the canonical library path, the
  // entry-function name and the extensions, in the order given. A later
  // registration of exactly the same languages is recognised by them.
  std::string library_path;
  std::string symbol;
  std::vector<std::string> extensions;
};

struct DynamicRegistry {
  std::vector<DynamicEntry> langs;                      // registry order
  std::vector<std::pair<std::string, uint32_t>> index;  // (extension, position)
};

// The published registry, or nullptr while none is set.
const DynamicRegistry* dynamic_registry();

// Publishes `reg` once. When a registry is already set nothing changes and
// `reg` is handed back to the caller, who releases what it holds.
std::unique_ptr<DynamicRegistry> publish_dynamic_registry(std::unique_ptr<DynamicRegistry> reg);

}  // namespace pelnar::language
