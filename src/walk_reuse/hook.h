// The walk snapshot behind the extraction's reuse interface.
#pragma once

#include "outline/reuse_hook.h"

namespace pelnar::walk_reuse {

// The process's hook over `WalkSnapshot`.
const outline::WalkReuseHook& snapshot_hook();
// Installs it for every extraction of the process (idempotent).
void install();

}  // namespace pelnar::walk_reuse
