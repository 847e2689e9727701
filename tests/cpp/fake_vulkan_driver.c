/* A stand-in for a Vulkan driver that keeps a block in its globals and never
 * frees it, as Mesa's lavapipe keeps its processor's cache masks: once this
 * library is unloaded, nothing points at the block any more. */
#include <stdlib.h>

static void *kept;

__attribute__((visibility("default"))) int pelnar_fake_driver_keep(void) {
  void *grown = realloc(kept, 128);
  if (!grown) return 0;
  kept = grown;
  return 1;
}
