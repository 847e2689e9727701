// A thin compute-only device interface in the style of WebGPU: a device with
// its queue, buffers with four usages, bind-group layouts and bind groups,
// compute pipelines, command encoders with compute passes and buffer copies,
// queue writes and submissions, read mapping with a completion notice, a
// blocking poll, error scopes and a notice for errors no scope caught.
//
// Objects are shared handles. Creating one never fails outright: a failed
// creation raises a device error (into the innermost error scope whose filter
// matches, else to the uncaptured notice) and hands back an invalid object,
// whose use raises a validation error later. A bind group keeps the buffers it
// binds alive, as a submission keeps everything it uses alive until it ends.
//
// Two implementations: the Vulkan one (vulkan_device.h, the loader opened only
// when a device is asked for) and an in-process fake the tests use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace pelnar::encoder::gpu {

enum class ErrorFilter : uint8_t { Validation = 0, OutOfMemory = 1, Internal = 2 };

struct DeviceError {
  ErrorFilter filter = ErrorFilter::Validation;
  std::string text;  // "Out of Memory" for out-of-memory errors

  const std::string& message() const { return text; }
};

// Buffer usage bits.
enum Usage : uint32_t {
  kStorage = 1u << 0,
  kCopySrc = 1u << 1,
  kCopyDst = 1u << 2,
  kMapRead = 1u << 3,
};

struct Limits {
  uint32_t max_workgroups[3] = {0, 0, 0};  // per dispatch dimension
  uint64_t max_storage_binding = 0;        // bytes one storage binding may cover
  uint64_t max_buffer = 0;                 // bytes one buffer may hold
};

class Device;

// Every object remembers the device that made it and whether it is valid.
class Object {
 public:
  virtual ~Object() = default;
  const std::string& label() const { return label_; }
  bool valid() const { return valid_; }
  const Device* owner() const { return owner_; }

 protected:
  Object(const Device* owner, std::string label, bool valid)
      : owner_(owner), label_(std::move(label)), valid_(valid) {}

 private:
  const Device* owner_;
  std::string label_;
  bool valid_;
};

class Buffer : public Object {
 public:
  enum class MapState : uint8_t { Unmapped, Pending, Mapped };
  uint64_t size() const { return size_; }
  uint32_t usage() const { return usage_; }
  MapState map_state() const { return map_state_; }

 protected:
  Buffer(const Device* owner, std::string label, bool valid, uint64_t size, uint32_t usage)
      : Object(owner, std::move(label), valid), size_(size), usage_(usage) {}
  MapState map_state_ = MapState::Unmapped;  // changed by the device, under its lock

 private:
  uint64_t size_;
  uint32_t usage_;
};

enum class BindingKind : uint8_t { ReadOnlyStorage = 0, Storage = 1 };

class BindGroupLayout : public Object {
 public:
  const std::vector<BindingKind>& entries() const { return entries_; }

 protected:
  BindGroupLayout(const Device* owner, std::string label, bool valid, std::vector<BindingKind> entries)
      : Object(owner, std::move(label), valid), entries_(std::move(entries)) {}

 private:
  std::vector<BindingKind> entries_;
};

class BindGroup : public Object {
 public:
  // Entry i binds the whole of buffers()[i].
  const std::vector<std::shared_ptr<Buffer>>& buffers() const { return buffers_; }
  const std::shared_ptr<BindGroupLayout>& layout() const { return layout_; }

 protected:
  BindGroup(const Device* owner, std::string label, bool valid, std::shared_ptr<BindGroupLayout> layout,
            std::vector<std::shared_ptr<Buffer>> buffers)
      : Object(owner, std::move(label), valid), layout_(std::move(layout)), buffers_(std::move(buffers)) {}

 private:
  std::shared_ptr<BindGroupLayout> layout_;
  std::vector<std::shared_ptr<Buffer>> buffers_;
};

// A compute pipeline with one bind-group layout at index 0 and the entry
// point "main".
class ComputePipeline : public Object {
 public:
  const std::shared_ptr<BindGroupLayout>& layout() const { return layout_; }

 protected:
  ComputePipeline(const Device* owner, std::string label, bool valid, std::shared_ptr<BindGroupLayout> layout)
      : Object(owner, std::move(label), valid), layout_(std::move(layout)) {}

 private:
  std::shared_ptr<BindGroupLayout> layout_;
};

// One recorded command. Dispatches carry the pipeline and bind group set in
// their pass at the time of the dispatch.
struct Command {
  enum class Kind : uint8_t { Dispatch, Copy } kind = Kind::Dispatch;
  std::string pass_label;
  std::shared_ptr<ComputePipeline> pipeline;
  std::shared_ptr<BindGroup> group;
  uint32_t groups[3] = {0, 0, 0};
  std::shared_ptr<Buffer> src, dst;
  uint64_t src_offset = 0, dst_offset = 0, size = 0;
};

// A finished command encoder: the commands in recording order, or the text of
// the first recording error (then submitting it raises a validation error
// and runs nothing).
struct CommandBuffer {
  std::string label;
  std::vector<Command> commands;
  std::optional<std::string> invalid;
};

class CommandEncoder;

// A compute pass of a command encoder; ends with end().
class ComputePass {
 public:
  void set_pipeline(std::shared_ptr<ComputePipeline> pipeline);
  // Only index 0 exists; no dynamic offsets.
  void set_bind_group(uint32_t index, std::shared_ptr<BindGroup> group);
  void dispatch(uint32_t x, uint32_t y, uint32_t z);
  void end();

 private:
  friend class CommandEncoder;
  explicit ComputePass(CommandEncoder* encoder, std::string label) : encoder_(encoder), label_(std::move(label)) {}
  CommandEncoder* encoder_;
  std::string label_;
  std::shared_ptr<ComputePipeline> pipeline_;
  std::shared_ptr<BindGroup> group_;
  bool ended_ = false;
};

// Records compute passes and buffer copies. Recording never fails on the
// spot: the first misuse marks the finished command buffer invalid.
class CommandEncoder {
 public:
  explicit CommandEncoder(std::string label) { buffer_.label = std::move(label); }
  // Passes are recorded one at a time: a pass must end before the next
  // command. Each pass sees every write of the commands recorded before it.
  ComputePass begin_compute_pass(std::string label);
  void copy_buffer_to_buffer(std::shared_ptr<Buffer> src, uint64_t src_offset, std::shared_ptr<Buffer> dst,
                             uint64_t dst_offset, uint64_t size);
  CommandBuffer finish();

 private:
  friend class ComputePass;
  void fail(std::string why) {
    if (!buffer_.invalid) buffer_.invalid = std::move(why);
  }
  CommandBuffer buffer_;
  bool pass_open_ = false;
  bool finished_ = false;
};

// The result of a read mapping, handed to its notice.
using MapResult = Result<Unit, std::string>;
using MapNotice = std::function<void(MapResult)>;
using UncapturedNotice = std::function<void(const DeviceError&)>;

class Device {
 public:
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  virtual const std::string& name() const = 0;
  virtual const Limits& limits() const = 0;

  virtual std::shared_ptr<Buffer> create_buffer(std::string label, uint64_t size, uint32_t usage) = 0;
  virtual std::shared_ptr<BindGroupLayout> create_bind_group_layout(std::string label,
                                                                    std::vector<BindingKind> entries) = 0;
  virtual std::shared_ptr<BindGroup> create_bind_group(std::string label, std::shared_ptr<BindGroupLayout> layout,
                                                       std::vector<std::shared_ptr<Buffer>> buffers) = 0;
  // `spirv` is the kernel's SPIR-V; the label names the kernel.
  virtual std::shared_ptr<ComputePipeline> create_compute_pipeline(std::string label,
                                                                   std::shared_ptr<BindGroupLayout> layout,
                                                                   std::span<const uint32_t> spirv) = 0;

  // The queue. A write is ordered before every later submission and after
  // every earlier one; the bytes are copied before the call returns.
  virtual void queue_write(const std::shared_ptr<Buffer>& buffer, uint64_t offset,
                           std::span<const std::byte> bytes) = 0;
  virtual void queue_submit(CommandBuffer commands) = 0;

  // Asks for the range [offset, offset + size) of a MAP_READ buffer to be
  // mapped once the work submitted so far is done. The notice runs exactly
  // once, from inside a later poll, with the outcome.
  virtual void map_read(const std::shared_ptr<Buffer>& buffer, uint64_t offset, uint64_t size,
                        MapNotice notice) = 0;
  // Blocks until every submission so far is done, then runs pending notices.
  virtual Result<Unit, std::string> poll_wait() = 0;
  // The mapped bytes of a buffer whose mapping succeeded.
  virtual Result<std::span<const std::byte>, std::string> mapped_range(const std::shared_ptr<Buffer>& buffer,
                                                                       uint64_t offset, uint64_t size) = 0;
  virtual void unmap(const std::shared_ptr<Buffer>& buffer) = 0;

  // Error scopes: a stack per device. pop_error_scope returns the first error
  // the scope caught, complete at once. Popping an empty stack is itself a
  // validation error, returned as the result.
  void push_error_scope(ErrorFilter filter);
  std::optional<DeviceError> pop_error_scope();
  // Receives every device error that no scope caught (replaces the previous
  // notice). Runs on the thread that raised the error.
  void set_uncaptured_notice(UncapturedNotice notice);

 protected:
  Device() = default;
  // Routes an error to the innermost scope with the same filter; a scope that
  // already holds an error keeps its first one. With no such scope it goes to
  // the uncaptured notice.
  void raise(ErrorFilter filter, std::string message);
  // Hands an error that arose outside any operation (no scope can claim it)
  // straight to the uncaptured notice.
  void raise_uncaptured(ErrorFilter filter, std::string message);
  // The checks every implementation makes; a text describes the first fault.
  std::optional<std::string> check_buffer_desc(uint64_t size, uint32_t usage) const;
  std::optional<std::string> check_bind_group(const BindGroupLayout& layout,
                                              const std::vector<std::shared_ptr<Buffer>>& buffers) const;
  std::optional<std::string> check_submission(const CommandBuffer& commands) const;
  std::optional<std::string> check_map_request(const Buffer& buffer, uint64_t offset, uint64_t size) const;

 private:
  struct Scope {
    ErrorFilter filter;
    std::optional<DeviceError> caught;
  };
  std::mutex scopes_mu_;
  std::vector<Scope> scopes_;
  UncapturedNotice uncaptured_;
};

}  // namespace pelnar::encoder::gpu
