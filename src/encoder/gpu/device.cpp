/*
 * Records compute passes and buffer copies into a command list, and supplies the checks and error
 * routing that device implementations share. A pass writes straight into its encoder's buffer_ and
 * clears its pass_open_ flag, so the encoder must stay alive and in place while the pass is in
 * use. Recording tests only call order and missing handles; validity, ownership, usage, limits and
 * map state are left to the check functions, which return the first fault as text and raise
 * nothing themselves. The scope stack and the uncaptured notice are guarded by one mutex.
 */
#include "encoder/gpu/device.h"

#include <utility>

namespace pelnar::encoder::gpu {

// The pipeline stays set for later dispatches of this pass until another replaces it. A refused
// call leaves the earlier one in place, but the command buffer is already marked invalid.
void ComputePass::set_pipeline(std::shared_ptr<ComputePipeline> pipeline) {
  if (ended_) return encoder_->fail("compute pass \"" + label_ + "\" used after end");
  if (!pipeline) return encoder_->fail("compute pass \"" + label_ + "\": no pipeline");
  pipeline_ = std::move(pipeline);
}

void ComputePass::set_bind_group(uint32_t index, std::shared_ptr<BindGroup> group) {
  if (ended_) return encoder_->fail("compute pass \"" + label_ + "\" used after end");
  if (index != 0) return encoder_->fail("compute pass \"" + label_ + "\": bind group index " +
                                        std::to_string(index) + " is not 0");
  if (!group) return encoder_->fail("compute pass \"" + label_ + "\": no bind group");
  group_ = std::move(group);
}

// Workgroup counts are stored unchecked, because a pass has no view of the device limits;
// check_submission compares them later. A count of 0 passes both stages.
void ComputePass::dispatch(uint32_t x, uint32_t y, uint32_t z) {
  if (ended_) return encoder_->fail("compute pass \"" + label_ + "\" used after end");
  if (!pipeline_ || !group_)
    return encoder_->fail("compute pass \"" + label_ + "\": dispatch without a pipeline and bind group");
  Command c;
  c.kind = Command::Kind::Dispatch;
  c.pass_label = label_;
  // Copied rather than moved: the next dispatch may reuse the same pair, and a later set_pipeline
  // or set_bind_group must not alter a command already recorded.
  c.pipeline = pipeline_;
  c.group = group_;
  c.groups[0] = x;
  c.groups[1] = y;
  c.groups[2] = z;
  encoder_->buffer_.commands.push_back(std::move(c));
}

void ComputePass::end() {
  if (ended_) return encoder_->fail("compute pass \"" + label_ + "\" ended twice");
  ended_ = true;
  // Until this is cleared, beginning another pass, recording a copy or finishing the encoder each
  // counts as misuse.
  encoder_->pass_open_ = false;
}

ComputePass CommandEncoder::begin_compute_pass(std::string label) {
  // Misuse does not return early here, since the caller must get a pass object either way. The
  // message below reads the label, so it has to be built before the label is moved into the pass.
  if (finished_) fail("command encoder used after finish");
  if (pass_open_) fail("compute pass \"" + label + "\" begun while another pass is open");
  pass_open_ = true;
  return ComputePass(this, std::move(label));
}

void CommandEncoder::copy_buffer_to_buffer(std::shared_ptr<Buffer> src, uint64_t src_offset,
                                           std::shared_ptr<Buffer> dst, uint64_t dst_offset, uint64_t size) {
  if (finished_) return fail("command encoder used after finish");
  if (pass_open_) return fail("buffer copy recorded inside an open compute pass");
  if (!src || !dst) return fail("buffer copy without a source or destination");
  Command c;
  c.kind = Command::Kind::Copy;
  c.src = std::move(src);
  c.dst = std::move(dst);
  c.src_offset = src_offset;
  c.dst_offset = dst_offset;
  c.size = size;
  buffer_.commands.push_back(std::move(c));
}

CommandBuffer CommandEncoder::finish() {
  if (finished_) fail("command encoder finished twice");
  if (pass_open_) fail("command encoder finished with an open compute pass");
  finished_ = true;
  return std::move(buffer_);
}

void Device::push_error_scope(ErrorFilter filter) {
  std::lock_guard lock(scopes_mu_);
  scopes_.push_back({filter, std::nullopt});
}

std::optional<DeviceError> Device::pop_error_scope() {
  std::lock_guard lock(scopes_mu_);
  if (scopes_.empty()) return DeviceError{ErrorFilter::Validation, "error scope stack is empty"};
  // Taken out first, because pop_back destroys the scope that holds it.
  std::optional<DeviceError> caught = std::move(scopes_.back().caught);
  scopes_.pop_back();
  return caught;
}

void Device::set_uncaptured_notice(UncapturedNotice notice) {
  std::lock_guard lock(scopes_mu_);
  uncaptured_ = std::move(notice);
}

// Searches from the innermost scope outwards. With Validation, OutOfMemory, Validation on the
// stack, an OutOfMemory error skips the top scope and lands in the middle one.
void Device::raise(ErrorFilter filter, std::string message) {
  UncapturedNotice notice;
  {
    std::lock_guard lock(scopes_mu_);
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->filter != filter) continue;
      // The message is moved only on this path, which returns, so it is still intact for the
      // notice further down.
      if (!it->caught) it->caught = DeviceError{filter, std::move(message)};
      return;
    }
    // Copied under the lock and called after its release: the mutex is not recursive, so a notice
    // that raises an error or touches the scopes would otherwise deadlock.
    notice = uncaptured_;
  }
  if (notice) notice(DeviceError{filter, std::move(message)});
}

namespace {

std::string quoted(const Object& o) { return "\"" + o.label() + "\""; }

}  // namespace

void Device::raise_uncaptured(ErrorFilter filter, std::string message) {
  UncapturedNotice notice;
  {
    std::lock_guard lock(scopes_mu_);
    notice = uncaptured_;
  }
  if (notice) notice(DeviceError{filter, std::move(message)});
}

std::optional<std::string> Device::check_buffer_desc(uint64_t size, uint32_t usage) const {
  if (usage == 0) return "buffer usage is empty";
  if (usage & ~uint32_t{kStorage | kCopySrc | kCopyDst | kMapRead}) return "buffer usage has unknown bits";
  // MAP_READ with COPY_DST (8 | 4 = 12) passes, while MAP_READ with STORAGE (8 | 1 = 9) leaves bit
  // 1 over and is refused.
  if ((usage & kMapRead) && (usage & ~uint32_t{kMapRead | kCopyDst}))
    return "MAP_READ buffers may only add COPY_DST";
  if (size % 4 != 0) return "buffer size " + std::to_string(size) + " is not a multiple of 4";
  if (size > limits().max_buffer)
    return "buffer size " + std::to_string(size) + " exceeds the device limit " + std::to_string(limits().max_buffer);
  return std::nullopt;
}

std::optional<std::string> Device::check_bind_group(const BindGroupLayout& layout,
                                                    const std::vector<std::shared_ptr<Buffer>>& buffers) const {
  if (!layout.valid() || layout.owner() != this) return "bind group layout " + quoted(layout) + " is invalid";
  if (buffers.size() != layout.entries().size())
    return "bind group has " + std::to_string(buffers.size()) + " entries, its layout " +
           std::to_string(layout.entries().size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    const auto& b = buffers[i];
    if (!b) return "bind group entry " + std::to_string(i) + " has no buffer";
    if (!b->valid() || b->owner() != this) return "buffer " + quoted(*b) + " is invalid";
    if (!(b->usage() & kStorage)) return "buffer " + quoted(*b) + " lacks STORAGE usage for binding " + std::to_string(i);
    // An entry binds its whole buffer, so the buffer's full size counts against the limit.
    if (b->size() > limits().max_storage_binding)
      return "binding " + std::to_string(i) + " of " + std::to_string(b->size()) + " B exceeds the storage binding limit " +
             std::to_string(limits().max_storage_binding) + " B";
  }
  return std::nullopt;
}

std::optional<std::string> Device::check_submission(const CommandBuffer& cb) const {
  // Must come first: recording refuses null handles by setting this text, so the loop below can
  // dereference each command's handles without testing them.
  if (cb.invalid) return "command buffer \"" + cb.label + "\" is invalid: " + *cb.invalid;
  auto usable = [&](const Buffer& b) -> std::optional<std::string> {
    if (!b.valid() || b.owner() != this) return "buffer " + quoted(b) + " is invalid";
    if (b.map_state() != Buffer::MapState::Unmapped) return "buffer " + quoted(b) + " is used while mapped";
    return std::nullopt;
  };
  for (const Command& c : cb.commands) {
    if (c.kind == Command::Kind::Dispatch) {
      const ComputePipeline& p = *c.pipeline;
      if (!p.valid() || p.owner() != this) return "pipeline " + quoted(p) + " is invalid";
      const BindGroup& g = *c.group;
      if (!g.valid() || g.owner() != this) return "bind group " + quoted(g) + " is invalid";
      // Layouts are compared by identity, so two separately created layouts with equal entries do
      // not match.
      if (g.layout() != p.layout()) return "bind group " + quoted(g) + " does not match pipeline " + quoted(p);
      // Tested again at submission because a buffer may have been mapped since its bind group was
      // made.
      for (const auto& b : g.buffers())
        if (auto e = usable(*b)) return e;
      for (int a = 0; a < 3; ++a)
        if (c.groups[a] > limits().max_workgroups[a])
          return "dispatch of " + std::to_string(c.groups[a]) + " workgroups along axis " + std::to_string(a) +
                 " exceeds the limit " + std::to_string(limits().max_workgroups[a]);
    } else {
      if (auto e = usable(*c.src)) return e;
      if (auto e = usable(*c.dst)) return e;
      if (!(c.src->usage() & kCopySrc)) return "copy source " + quoted(*c.src) + " lacks COPY_SRC usage";
      if (!(c.dst->usage() & kCopyDst)) return "copy destination " + quoted(*c.dst) + " lacks COPY_DST usage";
      // Refused even when the two ranges do not overlap.
      if (c.src == c.dst) return "copy within one buffer " + quoted(*c.src);
      if (c.size % 4 || c.src_offset % 4 || c.dst_offset % 4) return "copy extents are not multiples of 4";
      // Subtracting after the offset test avoids a sum that could wrap in 64 bits. For a 16-byte
      // source at offset 8, 8 bytes remain, so a size of 12 is refused.
      if (c.src_offset > c.src->size() || c.size > c.src->size() - c.src_offset)
        return "copy overruns the source " + quoted(*c.src);
      if (c.dst_offset > c.dst->size() || c.size > c.dst->size() - c.dst_offset)
        return "copy overruns the destination " + quoted(*c.dst);
    }
  }
  return std::nullopt;
}

std::optional<std::string> Device::check_map_request(const Buffer& b, uint64_t offset, uint64_t size) const {
  if (!b.valid() || b.owner() != this) return "buffer " + quoted(b) + " is invalid";
  if (!(b.usage() & kMapRead)) return "buffer " + quoted(b) + " lacks MAP_READ usage";
  // A pending mapping counts as mapped here, so a buffer can have one request at a time.
  if (b.map_state() != Buffer::MapState::Unmapped) return "buffer " + quoted(b) + " is already mapped";
  // The offset needs 8-byte alignment but the size only 4: offset 8 with size 4 passes, offset 4
  // does not.
  if (offset % 8 || size % 4) return "map range is not aligned";
  if (offset > b.size() || size > b.size() - offset) return "map range overruns " + quoted(b);
  return std::nullopt;
}

}  // namespace pelnar::encoder::gpu
