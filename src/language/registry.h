// The process-wide registry of grammars loaded at run time. It is set at most
// once; until then every lookup sees it empty. Readers take no lock: the
// registry is published through an atomic pointer after it is complete.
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
  char32_t meta_var_char;
  char32_t expando_char;
};

struct DynamicRegistry {
  std::vector<DynamicEntry> langs;                      // registry order
  std::vector<std::pair<std::string, uint32_t>> index;  // (extension, position)
};

// The published registry, or nullptr while none is set.
const DynamicRegistry* dynamic_registry();

// Publishes `reg` once. Returns false (and drops nothing already published)
// when a registry is already set.
bool publish_dynamic_registry(std::unique_ptr<DynamicRegistry> reg);

}  // namespace pelnar::language
