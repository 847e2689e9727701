// The compute interface on Vulkan. The Vulkan loader (libvulkan.so.1) is
// opened with dlopen by the first call that asks for a device, never at load
// time, so a process that asks for none maps no Vulkan library and starts no
// driver thread.
#pragma once

#include <memory>
#include <string>

#include "encoder/gpu/device.h"
#include "util/result.h"

namespace pelnar::encoder::gpu {

// Opens the best Vulkan device with a compute queue (discrete, then
// integrated, then virtual, then CPU devices such as lavapipe). Fails with a
// text when the loader is missing or no device enumerates.
Result<std::shared_ptr<Device>, std::string> open_vulkan_device();

}  // namespace pelnar::encoder::gpu
