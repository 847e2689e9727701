#include "language/registry.h"

#include <atomic>
#include <mutex>

namespace pelnar::language {
namespace {
std::atomic<const DynamicRegistry*> g_registry{nullptr};
std::mutex g_publish_mu;
}  // namespace

const DynamicRegistry* dynamic_registry() { return g_registry.load(std::memory_order_acquire); }

std::unique_ptr<DynamicRegistry> publish_dynamic_registry(std::unique_ptr<DynamicRegistry> reg) {
  std::lock_guard<std::mutex> lock(g_publish_mu);
  if (g_registry.load(std::memory_order_relaxed) != nullptr) return reg;
  // Lives for the rest of the process: registered handles point into it.
  g_registry.store(reg.release(), std::memory_order_release);
  return nullptr;
}

}  // namespace pelnar::language
