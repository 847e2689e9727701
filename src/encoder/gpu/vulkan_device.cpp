/*
 * Runs buffers, bind groups and compute pipelines on one Vulkan queue, with libvulkan opened at
 * run time and each entry point looked up by name into a table. open_vulkan_device builds the
 * shared Core (entry points, instance, device, queue) and wraps it in a VulkanDevice, and the
 * objects created there hold the Core too. Queue writes are staged and wait in a list until a
 * submission or poll_wait records them ahead of any commands. Map requests wait in another list
 * until poll_wait has seen the fences signal, or until unmap aborts them. A refused or failed
 * create call raises an error and still returns an object, marked invalid.
 */
#include "encoder/gpu/vulkan_device.h"

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace pelnar::encoder::gpu {

namespace {

// Every Vulkan entry point used here, resolved through vkGetInstanceProcAddr
// (global and instance level) and vkGetDeviceProcAddr (device level).
#define PELNAR_VK_INSTANCE_FNS(X)           \
  X(vkDestroyInstance)                      \
  X(vkEnumeratePhysicalDevices)             \
  X(vkGetPhysicalDeviceProperties)          \
  X(vkGetPhysicalDeviceQueueFamilyProperties) \
  X(vkGetPhysicalDeviceMemoryProperties)    \
  X(vkCreateDevice)                         \
  X(vkGetDeviceProcAddr)

// Adding a name here declares its member in Fns and makes open_vulkan_device load it, failing if
// the device lacks it. A new device-level call needs no other change.
#define PELNAR_VK_DEVICE_FNS(X)  \
  X(vkDestroyDevice)             \
  X(vkGetDeviceQueue)            \
  X(vkDeviceWaitIdle)            \
  X(vkCreateBuffer)              \
  X(vkDestroyBuffer)             \
  X(vkGetBufferMemoryRequirements) \
  X(vkAllocateMemory)            \
  X(vkFreeMemory)                \
  X(vkBindBufferMemory)          \
  X(vkMapMemory)                 \
  X(vkUnmapMemory)               \
  X(vkInvalidateMappedMemoryRanges) \
  X(vkCreateDescriptorSetLayout) \
  X(vkDestroyDescriptorSetLayout) \
  X(vkCreatePipelineLayout)      \
  X(vkDestroyPipelineLayout)     \
  X(vkCreateShaderModule)        \
  X(vkDestroyShaderModule)       \
  X(vkCreateComputePipelines)    \
  X(vkDestroyPipeline)           \
  X(vkCreateDescriptorPool)      \
  X(vkDestroyDescriptorPool)     \
  X(vkAllocateDescriptorSets)    \
  X(vkUpdateDescriptorSets)      \
  X(vkCreateCommandPool)         \
  X(vkDestroyCommandPool)        \
  X(vkAllocateCommandBuffers)    \
  X(vkFreeCommandBuffers)        \
  X(vkBeginCommandBuffer)        \
  X(vkEndCommandBuffer)          \
  X(vkCmdBindPipeline)           \
  X(vkCmdBindDescriptorSets)     \
  X(vkCmdDispatch)               \
  X(vkCmdCopyBuffer)             \
  X(vkCmdPipelineBarrier)        \
  X(vkQueueSubmit)               \
  X(vkCreateFence)               \
  X(vkDestroyFence)              \
  X(vkWaitForFences)

// Members carry the names of the Vulkan functions, so calls read as f.vkCreateBuffer(...). The two
// written out by hand come first because they are needed before an instance exists: one arrives
// from dlsym, the other is looked up with a null instance.
struct Fns {
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
  PFN_vkCreateInstance vkCreateInstance = nullptr;
// Expands each listed name to a typed null pointer, for example PFN_vkMapMemory vkMapMemory =
// nullptr.
#define PELNAR_VK_MEMBER(name) PFN_##name name = nullptr;
  PELNAR_VK_INSTANCE_FNS(PELNAR_VK_MEMBER)
  PELNAR_VK_DEVICE_FNS(PELNAR_VK_MEMBER)
#undef PELNAR_VK_MEMBER
};

// Codes outside the list keep their number, so VK_TIMEOUT, whose value is 2, reads "VkResult 2".
std::string vk_text(VkResult r) {
  switch (r) {
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED: return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS: return "VK_ERROR_TOO_MANY_OBJECTS";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_OUT_OF_POOL_MEMORY: return "VK_ERROR_OUT_OF_POOL_MEMORY";
    default: return "VkResult " + std::to_string(static_cast<int>(r));
  }
}

// Decides between the OutOfMemory filter and the others. Pool exhaustion and too many objects
// count as memory shortage as well, since they too are limits on resources and not errors in the
// request.
bool out_of_memory(VkResult r) {
  return r == VK_ERROR_OUT_OF_HOST_MEMORY || r == VK_ERROR_OUT_OF_DEVICE_MEMORY ||
         r == VK_ERROR_OUT_OF_POOL_MEMORY || r == VK_ERROR_TOO_MANY_OBJECTS;
}

// The loader, opened once per process by the first device request and kept
// open: drivers may leave threads behind that still run its code.
struct Loader {
  // Exactly one outcome holds after loading: either gipa is set and error is empty, or gipa is
  // null and error says why.
  void* lib = nullptr;
  PFN_vkGetInstanceProcAddr gipa = nullptr;
  std::string error;
};

const Loader& loader() {
  // A function-local static is initialised once even when several threads arrive together. A
  // failure is remembered as well: after one failed load, later calls get the same error without
  // trying again.
  static const Loader l = [] {
    Loader out;
    out.lib = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!out.lib) {
      // dlerror may return null, and building a std::string from null is undefined, hence the
      // fallback text.
      const char* e = ::dlerror();
      out.error = std::string("gpu: cannot load libvulkan.so.1: ") + (e ? e : "unknown error");
      return out;
    }
    out.gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(out.lib, "vkGetInstanceProcAddr"));
    if (!out.gipa) out.error = "gpu: libvulkan.so.1 has no vkGetInstanceProcAddr";
    return out;
  }();
  return l;
}

// The instance and device, shared by every object made from them so that
// they are destroyed last.
struct Core {
  // The table lives beside the handles because the destructor below, and those of the buffers,
  // layouts, groups and pipelines, call through it.
  Fns f;
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t queue_family = 0;
  VkPhysicalDeviceMemoryProperties memory{};
  VkDeviceSize non_coherent_atom = 1;

  // Vulkan wants the device idle before it is destroyed, and the device gone before its instance.
  // Null handles are skipped because open_vulkan_device can give up with an instance but no
  // device.
  ~Core() {
    if (device) {
      f.vkDeviceWaitIdle(device);
      f.vkDestroyDevice(device, nullptr);
    }
    if (instance) f.vkDestroyInstance(instance, nullptr);
  }

  // A memory type allowed by `bits` with all `required` flags, preferring
  // one that also has `preferred`.
  std::optional<uint32_t> memory_type(uint32_t bits, VkMemoryPropertyFlags required,
                                      VkMemoryPropertyFlags preferred) const {
    // The first type that has the required flags but not the preferred ones. For example, if types
    // 1 and 2 are both allowed and visible but only 2 is cached, a request preferring cached
    // memory returns 2; if neither is cached it returns 1.
    std::optional<uint32_t> fallback;
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
      // Bit i of the mask stands for memory type i. Vulkan has at most 32 types, so the shift
      // stays within the width of the mask.
      if (!(bits & (1u << i))) continue;
      const VkMemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
      if ((flags & required) != required) continue;
      if ((flags & preferred) == preferred) return i;
      if (!fallback) fallback = i;
    }
    return fallback;
  }
};

// A buffer and its own memory allocation. Host-visible buffers stay mapped
// for their whole life.
struct RawBuffer {
  // Set before any handle is created, so a null core means there is nothing to free. It also keeps
  // the VkDevice alive for as long as this buffer exists.
  std::shared_ptr<Core> core;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::byte* host = nullptr;
  bool coherent = true;

  // Not copyable, because two copies would free the same handles. Owners hold it by unique_ptr or
  // as a member of a buffer object.
  RawBuffer() = default;
  RawBuffer(const RawBuffer&) = delete;
  RawBuffer& operator=(const RawBuffer&) = delete;
  // Each handle is tested on its own, so a buffer that make_raw left half built is cleaned up
  // here. The memory goes last, after the mapping and the buffer that use it.
  ~RawBuffer() {
    if (!core) return;
    if (host) core->f.vkUnmapMemory(core->device, memory);
    if (buffer) core->f.vkDestroyBuffer(core->device, buffer, nullptr);
    if (memory) core->f.vkFreeMemory(core->device, memory, nullptr);
  }
};

// Makes a buffer of `size` bytes; host-visible memory when `host` is set.
// Returns the failing VkResult, VK_ERROR_FEATURE_NOT_PRESENT when no memory
// type fits.
VkResult make_raw(const std::shared_ptr<Core>& core, uint64_t size, VkBufferUsageFlags usage, bool host,
                  RawBuffer& out) {
  // Assigned first so that on each early return below the destructor of `out` frees whatever was
  // already made. Callers only need to drop `out` after a failure.
  out.core = core;
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  // Vulkan forbids zero-sized buffers, so a request for 0 bytes gets 4.
  info.size = std::max<uint64_t>(size, 4);
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkResult r = core->f.vkCreateBuffer(core->device, &info, nullptr, &out.buffer);
  if (r != VK_SUCCESS) {
    out.buffer = VK_NULL_HANDLE;
    return r;
  }
  VkMemoryRequirements req{};
  core->f.vkGetBufferMemoryRequirements(core->device, out.buffer, &req);
  // Host buffers take coherent memory (Vulkan guarantees such a type), cached
  // where offered: read-backs are read by the processor.
  const auto type = host ? core->memory_type(req.memoryTypeBits,
                                             VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                             VK_MEMORY_PROPERTY_HOST_CACHED_BIT)
                         : core->memory_type(req.memoryTypeBits, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  // Only reached when no type has all the required flags; a missing preferred flag alone merely
  // gives a less suitable type.
  if (!type) return VK_ERROR_FEATURE_NOT_PRESENT;
  VkMemoryAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  // Uses the size Vulkan reports, not the one asked for: alignment and padding can make it larger.
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = *type;
  r = core->f.vkAllocateMemory(core->device, &alloc, nullptr, &out.memory);
  if (r != VK_SUCCESS) {
    out.memory = VK_NULL_HANDLE;
    return r;
  }
  r = core->f.vkBindBufferMemory(core->device, out.buffer, out.memory, 0);
  if (r != VK_SUCCESS) return r;
  if (host) {
    void* p = nullptr;
    // Maps the whole allocation once. Later map and unmap requests from users change only the
    // state kept in the buffer object and never call Vulkan to map again.
    r = core->f.vkMapMemory(core->device, out.memory, 0, VK_WHOLE_SIZE, 0, &p);
    if (r != VK_SUCCESS) return r;
    out.host = static_cast<std::byte*>(p);
    out.coherent =
        (core->memory.memoryTypes[*type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
  }
  return VK_SUCCESS;
}

// An invalid buffer of this class has an empty `raw`, so destroying it makes no Vulkan call.
class VkBufferObj final : public Buffer {
 public:
  VkBufferObj(const Device* owner, std::string label, bool valid, uint64_t size, uint32_t usage)
      : Buffer(owner, std::move(label), valid, size, usage) {}
  RawBuffer raw;
  // The byte range granted by the latest accepted map_read, counted from the start of the buffer.
  // mapped_range checks against it.
  uint64_t map_offset = 0, map_size = 0;
  // Moves the buffer through Unmapped, Pending and Mapped. The device calls it with mu_ held.
  void set_state(MapState s) { map_state_ = s; }
};

class VkLayoutObj final : public BindGroupLayout {
 public:
  VkLayoutObj(const Device* owner, std::string label, bool valid, std::vector<BindingKind> entries)
      : BindGroupLayout(owner, std::move(label), valid, std::move(entries)) {}
  // Invalid layouts made after a failure never get a core, so both tests are needed before the
  // handle is touched.
  ~VkLayoutObj() override {
    if (core && set_layout) core->f.vkDestroyDescriptorSetLayout(core->device, set_layout, nullptr);
  }
  std::shared_ptr<Core> core;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
};

class VkGroupObj final : public BindGroup {
 public:
  VkGroupObj(const Device* owner, std::string label, bool valid, std::shared_ptr<BindGroupLayout> layout,
             std::vector<std::shared_ptr<Buffer>> buffers)
      : BindGroup(owner, std::move(label), valid, std::move(layout), std::move(buffers)) {}
  // Destroying the pool also frees the descriptor set taken from it, so `set` has no cleanup of
  // its own.
  ~VkGroupObj() override {
    if (core && pool) core->f.vkDestroyDescriptorPool(core->device, pool, nullptr);
  }
  std::shared_ptr<Core> core;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
};

class VkPipelineObj final : public ComputePipeline {
 public:
  VkPipelineObj(const Device* owner, std::string label, bool valid, std::shared_ptr<BindGroupLayout> layout)
      : ComputePipeline(owner, std::move(label), valid, std::move(layout)) {}
  // Either handle may be missing when creation stopped halfway, as when the pipeline layout was
  // made but the shader module was refused.
  ~VkPipelineObj() override {
    if (!core) return;
    if (pipeline) core->f.vkDestroyPipeline(core->device, pipeline, nullptr);
    if (pipeline_layout) core->f.vkDestroyPipelineLayout(core->device, pipeline_layout, nullptr);
  }
  std::shared_ptr<Core> core;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
};

class VulkanDevice final : public Device {
 public:
  explicit VulkanDevice(std::shared_ptr<Core> core, std::string name, Limits limits)
      : core_(std::move(core)), name_(std::move(name)), limits_(limits) {}

  // Waits for all submissions first, since a command buffer or fence may not be destroyed while
  // the GPU still uses it. The command pool goes last because releasing a submission returns its
  // command buffer to that pool.
  ~VulkanDevice() override {
    std::lock_guard lock(mu_);
    for (auto& f : in_flight_) core_->f.vkWaitForFences(core_->device, 1, &f.fence, VK_TRUE, UINT64_MAX);
    for (auto& f : in_flight_) release(f);
    in_flight_.clear();
    if (pool_) core_->f.vkDestroyCommandPool(core_->device, pool_, nullptr);
  }

  // Kept apart from the constructor because it can fail and report a text. It must succeed before
  // the first submission, which allocates its command buffer from this pool.
  Result<Unit, std::string> init() {
    VkCommandPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    info.queueFamilyIndex = core_->queue_family;
    const VkResult r = core_->f.vkCreateCommandPool(core_->device, &info, nullptr, &pool_);
    if (r != VK_SUCCESS) return Err("gpu: creating a command pool failed (" + vk_text(r) + ")");
    return Unit{};
  }

  const std::string& name() const override { return name_; }
  const Limits& limits() const override { return limits_; }

  // Validates, translates the usage flags, then lets make_raw do the work. Errors are raised on
  // the device and the caller still receives a buffer, so it has to look at valid() instead of
  // testing for null.
  std::shared_ptr<Buffer> create_buffer(std::string label, uint64_t size, uint32_t usage) override {
    if (auto e = check_buffer_desc(size, usage)) {
      raise(ErrorFilter::Validation, "creating buffer \"" + label + "\": " + *e);
      return std::make_shared<VkBufferObj>(this, std::move(label), false, size, usage);
    }
    // kMapRead puts the buffer in host-visible memory and also grants TRANSFER_DST, because a
    // read-back buffer is filled by copies. A buffer with kMapRead alone therefore still has a
    // non-empty Vulkan usage, which Vulkan requires.
    VkBufferUsageFlags vk_usage = 0;
    if (usage & kStorage) vk_usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    if (usage & (kCopySrc)) vk_usage |= VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    if (usage & (kCopyDst | kMapRead)) vk_usage |= VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    auto b = std::make_shared<VkBufferObj>(this, label, true, size, usage);
    const VkResult r = make_raw(core_, size, vk_usage, (usage & kMapRead) != 0, b->raw);
    if (r != VK_SUCCESS) {
      if (out_of_memory(r))
        raise(ErrorFilter::OutOfMemory, "Out of Memory");
      else
        raise(ErrorFilter::Internal, "creating buffer \"" + label + "\": " + vk_text(r));
      // Returns a fresh invalid object and not `b`, which was constructed as valid. Dropping `b`
      // frees whatever make_raw had already created.
      return std::make_shared<VkBufferObj>(this, std::move(label), false, size, usage);
    }
    return b;
  }

  std::shared_ptr<BindGroupLayout> create_bind_group_layout(std::string label,
                                                            std::vector<BindingKind> entries) override {
    auto l = std::make_shared<VkLayoutObj>(this, label, true, entries);
    std::vector<VkDescriptorSetLayoutBinding> bindings(entries.size());
    // Entry i becomes binding i, one storage buffer visible to the compute stage. The BindingKind
    // itself is not passed to Vulkan; it is kept only in the layout object.
    for (size_t i = 0; i < entries.size(); ++i) {
      bindings[i].binding = static_cast<uint32_t>(i);
      bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      bindings[i].descriptorCount = 1;
      bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.bindingCount = static_cast<uint32_t>(bindings.size());
    info.pBindings = bindings.data();
    l->core = core_;
    const VkResult r = core_->f.vkCreateDescriptorSetLayout(core_->device, &info, nullptr, &l->set_layout);
    if (r != VK_SUCCESS) {
      l->set_layout = VK_NULL_HANDLE;
      raise_result(r, "creating bind group layout \"" + label + "\"");
      // `entries` was copied into the first object, so it is still whole here and can be moved
      // into the invalid one.
      return std::make_shared<VkLayoutObj>(this, std::move(label), false, std::move(entries));
    }
    return l;
  }

  std::shared_ptr<BindGroup> create_bind_group(std::string label, std::shared_ptr<BindGroupLayout> layout,
                                               std::vector<std::shared_ptr<Buffer>> buffers) override {
    // Captures by reference, so the arguments must not be moved from before the last place that
    // may call it.
    auto invalid = [&] { return std::make_shared<VkGroupObj>(this, label, false, layout, buffers); };
    if (!layout) {
      raise(ErrorFilter::Validation, "creating bind group \"" + label + "\": no layout");
      return invalid();
    }
    if (auto e = check_bind_group(*layout, buffers)) {
      raise(ErrorFilter::Validation, "creating bind group \"" + label + "\": " + *e);
      return invalid();
    }
    auto g = std::make_shared<VkGroupObj>(this, label, true, layout, buffers);
    g->core = core_;
    const uint32_t n = static_cast<uint32_t>(buffers.size());
    // Each group has a pool of its own that holds exactly one set, which ties the lifetime of the
    // set to the group. A group without buffers still asks for one descriptor, because a pool size
    // of zero is not allowed.
    VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, std::max<uint32_t>(n, 1)};
    VkDescriptorPoolCreateInfo pinfo{};
    pinfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pinfo.maxSets = 1;
    pinfo.poolSizeCount = 1;
    pinfo.pPoolSizes = &ps;
    VkResult r = core_->f.vkCreateDescriptorPool(core_->device, &pinfo, nullptr, &g->pool);
    if (r != VK_SUCCESS) {
      g->pool = VK_NULL_HANDLE;
      raise_result(r, "creating bind group \"" + label + "\"");
      return invalid();
    }
    auto* vl = static_cast<VkLayoutObj*>(layout.get());
    VkDescriptorSetAllocateInfo ainfo{};
    ainfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ainfo.descriptorPool = g->pool;
    ainfo.descriptorSetCount = 1;
    // The set is allocated against the layout's own handle, so the bindings written below line up
    // with the entries of that layout.
    ainfo.pSetLayouts = &vl->set_layout;
    r = core_->f.vkAllocateDescriptorSets(core_->device, &ainfo, &g->set);
    if (r != VK_SUCCESS) {
      raise_result(r, "creating bind group \"" + label + "\"");
      return invalid();
    }
    // Both vectors get their full size up front: each write points at an element of `infos`, and
    // growing that vector would leave the pointers dangling.
    std::vector<VkDescriptorBufferInfo> infos(n);
    std::vector<VkWriteDescriptorSet> writes(n);
    for (uint32_t i = 0; i < n; ++i) {
      auto* b = static_cast<VkBufferObj*>(buffers[i].get());
      // Binds the buffer from its start to its end; partial ranges are not offered.
      infos[i] = {b->raw.buffer, 0, VK_WHOLE_SIZE};
      writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      writes[i].dstSet = g->set;
      writes[i].dstBinding = i;
      writes[i].descriptorCount = 1;
      writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      writes[i].pBufferInfo = &infos[i];
    }
    core_->f.vkUpdateDescriptorSets(core_->device, n, writes.data(), 0, nullptr);
    return g;
  }

  std::shared_ptr<ComputePipeline> create_compute_pipeline(std::string label, std::shared_ptr<BindGroupLayout> layout,
                                                           std::span<const uint32_t> spirv) override {
    auto invalid = [&] { return std::make_shared<VkPipelineObj>(this, label, false, layout); };
    // The owner test also justifies the cast further down: layouts owned by this device are made
    // by create_bind_group_layout and so are VkLayoutObj.
    if (!layout || !layout->valid() || layout->owner() != this) {
      raise(ErrorFilter::Validation, "creating pipeline \"" + label + "\": invalid bind group layout");
      return invalid();
    }
    // Tests for an empty span before reading the first word, which must be the SPIR-V magic number
    // in host byte order. A module stored with swapped bytes is refused.
    if (spirv.empty() || spirv[0] != 0x07230203u) {
      raise(ErrorFilter::Validation, "creating pipeline \"" + label + "\": not a SPIR-V module");
      return invalid();
    }
    auto p = std::make_shared<VkPipelineObj>(this, label, true, layout);
    p->core = core_;
    auto* vl = static_cast<VkLayoutObj*>(layout.get());
    VkPipelineLayoutCreateInfo linfo{};
    linfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    // One descriptor set and no push constants, so shaders reach their data through set 0 alone.
    // submit_locked binds the group at that index.
    linfo.setLayoutCount = 1;
    linfo.pSetLayouts = &vl->set_layout;
    VkResult r = core_->f.vkCreatePipelineLayout(core_->device, &linfo, nullptr, &p->pipeline_layout);
    if (r != VK_SUCCESS) {
      p->pipeline_layout = VK_NULL_HANDLE;
      raise_result(r, "creating pipeline \"" + label + "\"");
      return invalid();
    }
    VkShaderModuleCreateInfo sinfo{};
    sinfo.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants bytes here while the span counts words: 300 words give 1200 bytes.
    sinfo.codeSize = spirv.size() * sizeof(uint32_t);
    sinfo.pCode = spirv.data();
    VkShaderModule module = VK_NULL_HANDLE;
    r = core_->f.vkCreateShaderModule(core_->device, &sinfo, nullptr, &module);
    if (r != VK_SUCCESS) {
      raise_result(r, "creating pipeline \"" + label + "\"");
      return invalid();
    }
    VkComputePipelineCreateInfo cinfo{};
    cinfo.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    cinfo.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    cinfo.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cinfo.stage.module = module;
    // The entry point is fixed, so each shader has to export "main".
    cinfo.stage.pName = "main";
    cinfo.layout = p->pipeline_layout;
    r = core_->f.vkCreateComputePipelines(core_->device, VK_NULL_HANDLE, 1, &cinfo, nullptr, &p->pipeline);
    // The module is needed only while the pipeline is being created. Destroying it before looking
    // at the result covers success and failure alike.
    core_->f.vkDestroyShaderModule(core_->device, module, nullptr);
    if (r != VK_SUCCESS) {
      p->pipeline = VK_NULL_HANDLE;
      raise_result(r, "creating pipeline \"" + label + "\"");
      return invalid();
    }
    return p;
  }

  void queue_write(const std::shared_ptr<Buffer>& buffer, uint64_t offset,
                   std::span<const std::byte> bytes) override {
    // The checks run in order and the first that matches gives the message. The null and validity
    // tests must stay first, because the later ones dereference the buffer.
    std::optional<std::string> bad;
    if (!buffer || !buffer->valid() || buffer->owner() != this)
      bad = "queue write into an invalid buffer";
    else if (!(buffer->usage() & kCopyDst))
      bad = "queue write into \"" + buffer->label() + "\", which lacks COPY_DST usage";
    else if (offset % 4 || bytes.size() % 4)
      bad = "queue write extents are not multiples of 4";
    else if (offset > buffer->size() || bytes.size() > buffer->size() - offset)
      bad = "queue write overruns \"" + buffer->label() + "\"";
    else if (buffer->map_state() != Buffer::MapState::Unmapped)
      bad = "queue write into \"" + buffer->label() + "\" while it is mapped";
    if (bad) return raise(ErrorFilter::Validation, *bad);
    // Comes after the checks, so an empty write with bad arguments still raises its error, while a
    // good one queues nothing.
    if (bytes.empty()) return;
    auto staging = std::make_unique<RawBuffer>();
    const VkResult r = make_raw(core_, bytes.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true, *staging);
    if (r != VK_SUCCESS) return raise_result(r, "queue write");
    // The bytes are copied now, so the caller may reuse its memory as soon as this returns. No
    // flush is needed, since make_raw only takes coherent memory for host buffers.
    std::memcpy(staging->host, bytes.data(), bytes.size());
    std::lock_guard lock(mu_);
    // The destination is held by shared_ptr, so it outlives the wait until the write is recorded.
    // The copy reaches the GPU with the next submission or poll_wait.
    writes_.push_back({std::move(staging), buffer, offset, bytes.size()});
  }

  void queue_submit(CommandBuffer commands) override {
    std::optional<std::string> bad;
    {
      // Check and recording share one lock, so no map_read or unmap can change the state of a
      // buffer between them. The error is raised after the lock is released.
      std::lock_guard lock(mu_);
      bad = check_submission(commands);
      // After a loss, commands that pass the check are dropped silently here; poll_wait goes on
      // reporting the loss.
      if (!bad && !lost_) bad = submit_locked(&commands);
    }
    // A prefix test: rfind with position 0 can only match at the start. It relies on the exact
    // text "device lost" that submit_locked returns, so the two must change together.
    if (bad) raise(bad->rfind("device lost", 0) == 0 ? ErrorFilter::Internal : ErrorFilter::Validation, *bad);
  }

  // Only registers the request; no waiting happens here. The notice is called later by poll_wait,
  // or by unmap if the mapping is given up first.
  void map_read(const std::shared_ptr<Buffer>& buffer, uint64_t offset, uint64_t size, MapNotice notice) override {
    std::optional<std::string> bad;
    {
      std::lock_guard lock(mu_);
      if (!buffer)
        bad = "map request without a buffer";
      else
        bad = check_map_request(*buffer, offset, size);
      if (!bad) {
        auto* b = static_cast<VkBufferObj*>(buffer.get());
        b->set_state(Buffer::MapState::Pending);
        b->map_offset = offset;
        b->map_size = size;
        // Holding the buffer here keeps it alive until its request has been answered, even if the
        // caller drops its own reference.
        maps_.push_back({buffer, std::move(notice)});
        return;
      }
    }
    // A refused request raises a validation error and still answers.
    raise(ErrorFilter::Validation, *bad);
    if (notice) notice(Err(*bad));
  }

  // Blocks until the submitted work is done, then answers the waiting map requests. It holds mu_
  // during the wait, so other threads that need the lock wait as well. Any failure is given to
  // each waiting request, to the error scope and to the caller.
  Result<Unit, std::string> poll_wait() override {
    // Filled under the lock and called after it. A notice may use the device again, and mu_ is not
    // recursive, so calling it under the lock would deadlock.
    std::vector<std::pair<MapNotice, MapResult>> ready;
    std::optional<std::string> failure;
    {
      std::lock_guard lock(mu_);
      if (!writes_.empty() && !lost_) {
        // Writes that no submission has carried yet are sent now, so a mapping answered below
        // follows them too.
        if (auto e = submit_locked(nullptr)) failure = *e;
      }
      // Submissions complete in order; each one found done is released.
      while (!in_flight_.empty() && !lost_) {
        InFlight& f = in_flight_.front();
        const VkResult r = core_->f.vkWaitForFences(core_->device, 1, &f.fence, VK_TRUE, UINT64_MAX);
        if (r == VK_ERROR_DEVICE_LOST) {
          lost_ = true;
          break;
        }
        if (r != VK_SUCCESS) {
          if (!failure) failure = "waiting for the device: " + vk_text(r);
          break;
        }
        release(f);
        in_flight_.erase(in_flight_.begin());
      }
      if (lost_) failure = "device lost";
      for (auto& m : maps_) {
        auto* b = static_cast<VkBufferObj*>(m.buffer.get());
        // On failure the buffer returns to Unmapped, so it can be requested again and does not
        // stay Pending with no request behind it.
        if (failure) {
          b->set_state(Buffer::MapState::Unmapped);
          ready.push_back({std::move(m.notice), Err(*failure)});
          continue;
        }
        invalidate_host(b->raw, b->map_offset, b->map_size);
        b->set_state(Buffer::MapState::Mapped);
        ready.push_back({std::move(m.notice), Unit{}});
      }
      maps_.clear();
    }
    // Raised before the notices run, so the error is already recorded when their code executes.
    if (failure) raise(lost_ ? ErrorFilter::Internal : ErrorFilter::Validation, *failure);
    for (auto& [notice, result] : ready)
      if (notice) notice(std::move(result));
    if (failure) return Err(*failure);
    return Unit{};
  }

  Result<std::span<const std::byte>, std::string> mapped_range(const std::shared_ptr<Buffer>& buffer, uint64_t offset,
                                                               uint64_t size) override {
    std::lock_guard lock(mu_);
    if (!buffer || buffer->owner() != this || !buffer->valid()) return Err(std::string("buffer is invalid"));
    auto* b = static_cast<VkBufferObj*>(buffer.get());
    if (b->map_state() != Buffer::MapState::Mapped) return Err("buffer \"" + b->label() + "\" is not mapped");
    // Written as subtractions so that large values cannot wrap. With a mapping at 256 of 1024
    // bytes, a request for 256 bytes at 1024 gives 768 > 768 and passes, while one at 1028 gives
    // 772 > 768 and fails.
    if (offset < b->map_offset || size > b->map_size || offset - b->map_offset > b->map_size - size)
      return Err("range is outside the mapping of \"" + b->label() + "\"");
    // The offset counts from the start of the buffer, not of the mapping. The span points straight
    // into the mapped memory without a copy, so it must not be used once the buffer is gone.
    return std::span<const std::byte>(b->raw.host + offset, size);
  }

  void unmap(const std::shared_ptr<Buffer>& buffer) override {
    MapNotice aborted;
    {
      std::lock_guard lock(mu_);
      if (!buffer || buffer->owner() != this || !buffer->valid()) return;
      auto* b = static_cast<VkBufferObj*>(buffer.get());
      if (b->map_state() == Buffer::MapState::Pending) {
        for (auto it = maps_.begin(); it != maps_.end(); ++it)
          if (it->buffer == buffer) {
            // The notice is moved out before the entry is erased and called only after the lock is
            // dropped, so it may use the device.
            aborted = std::move(it->notice);
            maps_.erase(it);
            break;
          }
      }
      // Only the state changes: the Vulkan mapping stays in place until the RawBuffer is
      // destroyed.
      b->set_state(Buffer::MapState::Unmapped);
    }
    if (aborted) aborted(Err(std::string("mapping aborted by unmap")));
  }

 private:
  // A queue_write whose bytes are already in staging memory but whose copy has not been recorded
  // yet.
  struct PendingWrite {
    std::unique_ptr<RawBuffer> staging;
    std::shared_ptr<Buffer> dst;
    uint64_t offset, size;
  };
  // One submission the GPU may still be working on. It has no destructor that frees the handles,
  // so it has to pass through release() before it is dropped.
  struct InFlight {
    VkFence fence = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    std::vector<std::unique_ptr<RawBuffer>> staging;
    std::vector<std::shared_ptr<void>> keep;  // everything the submission uses
  };
  struct PendingMap {
    std::shared_ptr<Buffer> buffer;
    MapNotice notice;
  };

  // Sorts a failed call into an error filter. Memory shortage gets a fixed text without `what`;
  // the other failures name the operation.
  void raise_result(VkResult r, const std::string& what) {
    if (out_of_memory(r))
      raise(ErrorFilter::OutOfMemory, "Out of Memory");
    else if (r == VK_ERROR_DEVICE_LOST)
      raise(ErrorFilter::Internal, what + ": device lost");
    else
      raise(ErrorFilter::Internal, what + ": " + vk_text(r));
  }

  void invalidate_host(RawBuffer& b, uint64_t, uint64_t) {
    if (b.coherent) return;
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = b.memory;
    // The whole allocation is invalidated from offset 0, which meets Vulkan's alignment rule for
    // such ranges without any rounding.
    range.offset = 0;
    range.size = VK_WHOLE_SIZE;
    core_->f.vkInvalidateMappedMemoryRanges(core_->device, 1, &range);
  }

  // Call only when the fence has signalled or the submission never started, with mu_ held because
  // the pool is shared. Handles are nulled, so a second call does nothing. Clearing `keep` can
  // destroy the last reference to a buffer, group or pipeline.
  void release(InFlight& f) {
    if (f.cmd) core_->f.vkFreeCommandBuffers(core_->device, pool_, 1, &f.cmd);
    if (f.fence) core_->f.vkDestroyFence(core_->device, f.fence, nullptr);
    f.cmd = VK_NULL_HANDLE;
    f.fence = VK_NULL_HANDLE;
    f.staging.clear();
    f.keep.clear();
  }

  // Every earlier command (transfer or compute) is complete and visible
  // before every later one: Vulkan orders nothing by itself.
  void barrier(VkCommandBuffer cmd, VkPipelineStageFlags dst_stage, VkAccessFlags dst_access) {
    VkMemoryBarrier mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    // The source side covers shader, transfer and host writes at once, so callers say only how the
    // next command will use memory. No tracking per buffer is needed, at the price of serialising
    // neighbouring commands even when they share no data.
    mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_HOST_WRITE_BIT;
    mb.dstAccessMask = dst_access;
    core_->f.vkCmdPipelineBarrier(cmd,
                                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT |
                                      VK_PIPELINE_STAGE_HOST_BIT,
                                  dst_stage, 0, 1, &mb, 0, nullptr, 0, nullptr);
  }

  // Records the pending queue writes, then the commands (none when null),
  // and submits them with a fence. Returns a failure text; the caller holds
  // mu_.
  std::optional<std::string> submit_locked(const CommandBuffer* commands) {
    // From here each failing return has to release `f` once it holds a handle, or the command
    // buffer and fence would leak.
    InFlight f;
    VkCommandBufferAllocateInfo ainfo{};
    ainfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ainfo.commandPool = pool_;
    ainfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ainfo.commandBufferCount = 1;
    VkResult r = core_->f.vkAllocateCommandBuffers(core_->device, &ainfo, &f.cmd);
    if (r != VK_SUCCESS) {
      f.cmd = VK_NULL_HANDLE;
      return "recording a submission: " + vk_text(r);
    }
    VkFenceCreateInfo finfo{};
    finfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    r = core_->f.vkCreateFence(core_->device, &finfo, nullptr, &f.fence);
    if (r != VK_SUCCESS) {
      f.fence = VK_NULL_HANDLE;
      release(f);
      return "recording a submission: " + vk_text(r);
    }
    VkCommandBufferBeginInfo binfo{};
    binfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    binfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VkCommandBuffer cmd = f.cmd;
    core_->f.vkBeginCommandBuffer(cmd, &binfo);
    // Writes go ahead of the commands, so a dispatch sees the data queued before its submission.
    // The barrier before each copy makes two writes to the same bytes land in the order they were
    // queued.
    for (auto& w : writes_) {
      barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT);
      VkBufferCopy region{0, w.offset, w.size};
      core_->f.vkCmdCopyBuffer(cmd, w.staging->buffer, static_cast<VkBufferObj*>(w.dst.get())->raw.buffer, 1,
                               &region);
      // The staging buffer is the source of the copy and must live until the GPU has run it, so it
      // moves into the submission and is freed by release().
      f.staging.push_back(std::move(w.staging));
      f.keep.push_back(w.dst);
    }
    writes_.clear();
    if (commands) {
      for (const Command& c : commands->commands) {
        if (c.kind == Command::Kind::Dispatch) {
          barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
          auto* p = static_cast<VkPipelineObj*>(c.pipeline.get());
          auto* g = static_cast<VkGroupObj*>(c.group.get());
          core_->f.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p->pipeline);
          core_->f.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p->pipeline_layout, 0, 1, &g->set, 0,
                                           nullptr);
          // A dispatch with a zero dimension, such as 8 x 0 x 1, runs no shader, so the call is
          // left out. Its objects are kept all the same.
          if (c.groups[0] && c.groups[1] && c.groups[2])
            core_->f.vkCmdDispatch(cmd, c.groups[0], c.groups[1], c.groups[2]);
          f.keep.push_back(c.pipeline);
          f.keep.push_back(c.group);
        } else {
          barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
          // Vulkan does not accept a copy region of size zero, so an empty copy records only its
          // barrier.
          if (c.size) {
            VkBufferCopy region{c.src_offset, c.dst_offset, c.size};
            core_->f.vkCmdCopyBuffer(cmd, static_cast<VkBufferObj*>(c.src.get())->raw.buffer,
                                     static_cast<VkBufferObj*>(c.dst.get())->raw.buffer, 1, &region);
          }
          f.keep.push_back(c.src);
          f.keep.push_back(c.dst);
        }
      }
    }
    // Results become visible to the host once the fence signals.
    barrier(cmd, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    // The vkCmd calls return nothing; a failure while recording is reported here.
    r = core_->f.vkEndCommandBuffer(cmd);
    if (r != VK_SUCCESS) {
      release(f);
      return "recording a submission: " + vk_text(r);
    }
    VkSubmitInfo sinfo{};
    sinfo.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    sinfo.commandBufferCount = 1;
    sinfo.pCommandBuffers = &cmd;
    // The fence signals when this command buffer has finished, which is what poll_wait and the
    // destructor wait for.
    r = core_->f.vkQueueSubmit(core_->queue, 1, &sinfo, f.fence);
    if (r != VK_SUCCESS) {
      // Released at once, because this submission never enters in_flight_ and nothing else would
      // free it.
      release(f);
      if (r == VK_ERROR_DEVICE_LOST) {
        lost_ = true;
        return std::string("device lost");
      }
      return "submitting: " + vk_text(r);
    }
    // Appended at the back while poll_wait takes from the front, which keeps the list in order of
    // submission.
    in_flight_.push_back(std::move(f));
    return std::nullopt;
  }

  std::shared_ptr<Core> core_;
  std::string name_;
  Limits limits_;
  std::mutex mu_;  // the queue, the command pool and the lists below
  VkCommandPool pool_ = VK_NULL_HANDLE;
  std::vector<PendingWrite> writes_;
  std::vector<InFlight> in_flight_;
  std::vector<PendingMap> maps_;
  // Once set it is never cleared: a lost Vulkan device cannot recover, so nothing more is
  // submitted or waited for.
  bool lost_ = false;
};

// A higher rank is preferred. Software implementations rank below real and virtual GPUs but still
// above devices of unknown type.
int device_rank(VkPhysicalDeviceType t) {
  switch (t) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 4;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 3;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return 1;
    default: return 0;
  }
}

}  // namespace

// Each step needs the one before it: loader, instance, instance functions, choice of device,
// logical device, device functions, queue. An early return drops `core`, whose destructor tears
// down what exists by then.
Result<std::shared_ptr<Device>, std::string> open_vulkan_device() {
  const Loader& l = loader();
  if (!l.gipa) return Err(l.error);
  auto core = std::make_shared<Core>();
  Fns& f = core->f;
  f.vkGetInstanceProcAddr = l.gipa;
  // vkCreateInstance is a global-level function, so it is looked up with a null instance.
  f.vkCreateInstance = reinterpret_cast<PFN_vkCreateInstance>(l.gipa(VK_NULL_HANDLE, "vkCreateInstance"));
  if (!f.vkCreateInstance) return Err(std::string("gpu: the Vulkan loader has no vkCreateInstance"));

  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "pelnar";
  app.pEngineName = "pelnar";
  // Only core Vulkan 1.0 is requested, in line with the entry points listed above.
  app.apiVersion = VK_API_VERSION_1_0;
  VkInstanceCreateInfo iinfo{};
  iinfo.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  iinfo.pApplicationInfo = &app;
  VkResult r = f.vkCreateInstance(&iinfo, nullptr, &core->instance);
  if (r != VK_SUCCESS) {
    core->instance = VK_NULL_HANDLE;
    return Err("gpu: creating a Vulkan instance failed (" + vk_text(r) + ")");
  }
// Looks the function up by its own name and leaves open_vulkan_device with an error if it is
// absent, so no null pointer from this list is ever called afterwards.
#define PELNAR_VK_LOAD_INSTANCE(name)                                                              \
  f.name = reinterpret_cast<PFN_##name>(l.gipa(core->instance, #name));                            \
  if (!f.name) return Err(std::string("gpu: the Vulkan loader has no " #name));
  PELNAR_VK_INSTANCE_FNS(PELNAR_VK_LOAD_INSTANCE)
#undef PELNAR_VK_LOAD_INSTANCE

  uint32_t count = 0;
  // The usual two calls: the first gets the count, the second fills the array.
  r = f.vkEnumeratePhysicalDevices(core->instance, &count, nullptr);
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) return Err("gpu: enumerating Vulkan devices failed (" + vk_text(r) + ")");
  std::vector<VkPhysicalDevice> devices(count);
  if (count) {
    r = f.vkEnumeratePhysicalDevices(core->instance, &count, devices.data());
    // VK_INCOMPLETE means more devices exist than the array holds, for instance because one
    // appeared between the calls. Those returned are still usable.
    if (r != VK_SUCCESS && r != VK_INCOMPLETE)
      return Err("gpu: enumerating Vulkan devices failed (" + vk_text(r) + ")");
    // The second call may return fewer devices than the first announced; trimming removes the null
    // handles left at the end.
    devices.resize(count);
  }
  // Starts below the lowest rank, so even a device of unknown type, rank 0, is taken when there is
  // nothing better.
  int best_rank = -1;
  VkPhysicalDeviceProperties best_props{};
  for (VkPhysicalDevice pd : devices) {
    uint32_t qn = 0;
    f.vkGetPhysicalDeviceQueueFamilyProperties(pd, &qn, nullptr);
    std::vector<VkQueueFamilyProperties> qf(qn);
    f.vkGetPhysicalDeviceQueueFamilyProperties(pd, &qn, qf.data());
    std::optional<uint32_t> family;
    // Takes the first family with compute support. Vulkan guarantees that such queues can also do
    // transfers, so this one queue serves both copies and dispatches.
    for (uint32_t i = 0; i < qn; ++i)
      if (qf[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
        family = i;
        break;
      }
    if (!family) continue;
    VkPhysicalDeviceProperties props{};
    f.vkGetPhysicalDeviceProperties(pd, &props);
    // The strict comparison keeps the first device among equals. With ranks 1, 3, 4, 4 in order of
    // enumeration, the third device wins.
    if (device_rank(props.deviceType) > best_rank) {
      best_rank = device_rank(props.deviceType);
      best_props = props;
      core->physical = pd;
      core->queue_family = *family;
    }
  }
  if (!core->physical) return Err(std::string("gpu: no Vulkan device with a compute queue enumerates"));
  f.vkGetPhysicalDeviceMemoryProperties(core->physical, &core->memory);
  core->non_coherent_atom = best_props.limits.nonCoherentAtomSize;

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo qinfo{};
  qinfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  qinfo.queueFamilyIndex = core->queue_family;
  qinfo.queueCount = 1;
  qinfo.pQueuePriorities = &priority;
  // No extensions or optional features are enabled, so shaders must manage with what Vulkan 1.0
  // offers by default.
  VkDeviceCreateInfo dinfo{};
  dinfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  dinfo.queueCreateInfoCount = 1;
  dinfo.pQueueCreateInfos = &qinfo;
  r = f.vkCreateDevice(core->physical, &dinfo, nullptr, &core->device);
  if (r != VK_SUCCESS) {
    core->device = VK_NULL_HANDLE;
    return Err("gpu: creating the Vulkan device failed (" + vk_text(r) + ")");
  }
// Resolved through the device, so the pointers lead to its driver directly and are valid for this
// VkDevice only. That is why they are stored in the Core next to it.
#define PELNAR_VK_LOAD_DEVICE(name)                                                                \
  f.name = reinterpret_cast<PFN_##name>(f.vkGetDeviceProcAddr(core->device, #name));               \
  if (!f.name) return Err(std::string("gpu: the Vulkan device has no " #name));
  PELNAR_VK_DEVICE_FNS(PELNAR_VK_LOAD_DEVICE)
#undef PELNAR_VK_LOAD_DEVICE
  f.vkGetDeviceQueue(core->device, core->queue_family, 0, &core->queue);

  // These are the limits of the chosen device, copied from the properties saved during selection.
  Limits limits;
  for (int a = 0; a < 3; ++a) limits.max_workgroups[a] = best_props.limits.maxComputeWorkGroupCount[a];
  limits.max_storage_binding = best_props.limits.maxStorageBufferRange;
  // Without the 1.1 allocation limit at hand, the largest heap bounds a buffer.
  for (uint32_t h = 0; h < core->memory.memoryHeapCount; ++h)
    limits.max_buffer = std::max<uint64_t>(limits.max_buffer, core->memory.memoryHeaps[h].size);
  // Caps the result at 2^40 bytes: a largest heap of 2^33 bytes passes unchanged, while one of
  // 2^41 is cut to 2^40.
  limits.max_buffer = std::min<uint64_t>(limits.max_buffer, uint64_t{1} << 40);

  auto device = std::make_shared<VulkanDevice>(core, std::string(best_props.deviceName), limits);
  // Checked before the device is handed out, so callers never get one without a command pool.
  if (auto init = device->init(); !init) return Err(std::move(init).error());
  return std::shared_ptr<Device>(std::move(device));
}

}  // namespace pelnar::encoder::gpu
