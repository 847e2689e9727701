// A compute device in process memory for the GPU back end's tests: the same
// interface as the Vulkan device, the two kernels run on the CPU, submissions
// run at once in order, and faults can be injected where a real device cannot
// be made to fail on purpose.
#pragma once

#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "encoder/gpu/device.h"
#include "encoder/shaders/spirv.h"

namespace pelnar::encoder::test {

// Buffers are plain byte vectors, and the static casts rely on each buffer passed in having been
// made by this class. Creation returns an object even on failure: it is marked invalid and the
// error goes through raise, so callers learn of it from their error scopes. Work runs inside
// queue_submit, but a map request waits for poll_wait, so a read-back goes submit, map_read,
// poll_wait, mapped_range, unmap. The fault fields are one-shot, and the records grow until a test
// resets them. Nothing here locks.
class FakeDevice final : public gpu::Device {
 public:
  class FakeBuffer final : public gpu::Buffer {
   public:
    // An invalid buffer reports the requested size but holds no bytes, so validity must be checked
    // before its storage is touched.
    FakeBuffer(const Device* owner, std::string label, bool valid, uint64_t size, uint32_t usage)
        : Buffer(owner, std::move(label), valid, size, usage), bytes(valid ? size : 0) {}
    std::vector<std::byte> bytes;
    // Lets the device move the base class's map state through Unmapped, Pending and Mapped.
    void set_state(MapState s) { map_state_ = s; }
    // The index counts 4-byte elements and is not checked; the kernels test their ranges first.
    // Copying the bytes avoids reading them through a pointer of another type.
    float f(size_t i) const {
      float v;
      std::memcpy(&v, bytes.data() + 4 * i, 4);
      return v;
    }
    void set_f(size_t i, float v) { std::memcpy(bytes.data() + 4 * i, &v, 4); }
    uint32_t u(size_t i) const {
      uint32_t v;
      std::memcpy(&v, bytes.data() + 4 * i, 4);
      return v;
    }
  };
  struct Layout final : gpu::BindGroupLayout {
    Layout(const Device* o, std::string l, bool v, std::vector<gpu::BindingKind> e)
        : BindGroupLayout(o, std::move(l), v, std::move(e)) {}
  };
  struct Group final : gpu::BindGroup {
    Group(const Device* o, std::string l, bool v, std::shared_ptr<gpu::BindGroupLayout> lay,
          std::vector<std::shared_ptr<gpu::Buffer>> b)
        : BindGroup(o, std::move(l), v, std::move(lay), std::move(b)) {}
  };
  struct Pipeline final : gpu::ComputePipeline {
    Pipeline(const Device* o, std::string l, bool v, std::shared_ptr<gpu::BindGroupLayout> lay)
        : ComputePipeline(o, std::move(l), v, std::move(lay)) {}
  };

  FakeDevice() {
    // Roomy defaults: 128 MiB per binding and 256 MiB per buffer. A test that wants tighter ones
    // changes them through mutable_limits.
    limits_.max_workgroups[0] = limits_.max_workgroups[1] = limits_.max_workgroups[2] = 65535;
    limits_.max_storage_binding = uint64_t{1} << 27;
    limits_.max_buffer = uint64_t{1} << 28;
  }

  // Fault injection.
  std::vector<gpu::DeviceError> fail_next_buffer;  // raised by the next create_buffer, which then fails
  // With several requests pending, the first one is dropped and the rest complete.
  bool drop_next_map = false;                      // the next map notice is destroyed unrun
  std::string uncaptured_on_next_submit;           // raised outside every scope at the next submission
  bool throw_on_next_write = false;                // the next queue write throws std::bad_alloc

  // What happened.
  struct Dispatch {
    // The pipeline's label, which also selects the CPU kernel.
    std::string kernel;
    uint32_t x, y, z;
  };
  // Recorded before the kernel runs, so a dispatch that goes out of bounds is listed too.
  std::vector<Dispatch> dispatches;
  std::vector<uint64_t> copies;  // bytes per buffer copy
  // Includes requests that are then refused.
  std::vector<uint64_t> maps;    // bytes per map request
  // Counts rejected submissions as well.
  int submissions = 0;
  // Counts valid buffers; failed creations are left out.
  int buffers_made = 0;

  gpu::Limits& mutable_limits() { return limits_; }
  const std::string& name() const override { return name_; }
  const gpu::Limits& limits() const override { return limits_; }

  std::shared_ptr<gpu::Buffer> create_buffer(std::string label, uint64_t size, uint32_t usage) override {
    if (!fail_next_buffer.empty()) {
      auto errors = std::move(fail_next_buffer);
      // A moved-from vector has no promised contents, so clear makes sure the fault hits one
      // creation.
      fail_next_buffer.clear();
      // Raised in the order listed. A caller's nested scopes may report them in another order,
      // since a scope catches by filter.
      for (auto& e : errors) raise(e.filter, e.message());
      return std::make_shared<FakeBuffer>(this, std::move(label), false, size, usage);
    }
    if (auto e = check_buffer_desc(size, usage)) {
      raise(gpu::ErrorFilter::Validation, *e);
      return std::make_shared<FakeBuffer>(this, std::move(label), false, size, usage);
    }
    ++buffers_made;
    return std::make_shared<FakeBuffer>(this, std::move(label), true, size, usage);
  }

  std::shared_ptr<gpu::BindGroupLayout> create_bind_group_layout(std::string label,
                                                                 std::vector<gpu::BindingKind> entries) override {
    return std::make_shared<Layout>(this, std::move(label), true, std::move(entries));
  }

  std::shared_ptr<gpu::BindGroup> create_bind_group(std::string label, std::shared_ptr<gpu::BindGroupLayout> layout,
                                                    std::vector<std::shared_ptr<gpu::Buffer>> buffers) override {
    bool ok = layout != nullptr;
    if (ok) {
      // A failed check still yields a group, marked invalid, as a failed buffer creation does.
      if (auto e = check_bind_group(*layout, buffers)) {
        raise(gpu::ErrorFilter::Validation, *e);
        ok = false;
      }
    }
    return std::make_shared<Group>(this, std::move(label), ok, std::move(layout), std::move(buffers));
  }

  std::shared_ptr<gpu::ComputePipeline> create_compute_pipeline(std::string label,
                                                                std::shared_ptr<gpu::BindGroupLayout> layout,
                                                                std::span<const uint32_t> spirv) override {
    // The words are not interpreted beyond the SPIR-V magic number. The label stands for the
    // kernel, and must be checked here because queue_submit runs swiglu for whatever is not
    // gemm_nt.
    const bool ok = !spirv.empty() && spirv[0] == 0x07230203u && (label == "gemm_nt" || label == "swiglu");
    if (!ok) raise(gpu::ErrorFilter::Validation, "fake: unknown kernel " + label);
    return std::make_shared<Pipeline>(this, std::move(label), ok, std::move(layout));
  }

  void queue_write(const std::shared_ptr<gpu::Buffer>& buffer, uint64_t offset,
                   std::span<const std::byte> bytes) override {
    if (throw_on_next_write) {
      // Cleared before the throw, so the write after it goes through.
      throw_on_next_write = false;
      throw std::bad_alloc();
    }
    auto* b = static_cast<FakeBuffer*>(buffer.get());
    // A write may end exactly at the buffer's size. A refused one leaves the bytes unchanged.
    if (!b->valid() || !(b->usage() & gpu::kCopyDst) || offset + bytes.size() > b->size())
      return raise(gpu::ErrorFilter::Validation, "fake: bad queue write into " + b->label());
    std::memcpy(b->bytes.data() + offset, bytes.data(), bytes.size());
  }

  void queue_submit(gpu::CommandBuffer commands) override {
    ++submissions;
    // The commands below still run after this error, so the numbers can be right while the caller
    // must fail the product.
    if (!uncaptured_on_next_submit.empty())
      raise_uncaptured(gpu::ErrorFilter::Internal, std::exchange(uncaptured_on_next_submit, std::string()));
    // One bad command rejects the whole submission before a copy or dispatch has run.
    if (auto e = check_submission(commands)) return raise(gpu::ErrorFilter::Validation, *e);
    for (const gpu::Command& c : commands.commands) {
      if (c.kind == gpu::Command::Kind::Copy) {
        copies.push_back(c.size);
        auto* src = static_cast<FakeBuffer*>(c.src.get());
        auto* dst = static_cast<FakeBuffer*>(c.dst.get());
        std::memcpy(dst->bytes.data() + c.dst_offset, src->bytes.data() + c.src_offset, c.size);
        continue;
      }
      dispatches.push_back({c.pipeline->label(), c.groups[0], c.groups[1], c.groups[2]});
      // Binding order is a contract with the back end's bind groups: params, x, w, y for gemm_nt
      // and params, y, gate for swiglu.
      auto buf = [&](size_t i) { return static_cast<FakeBuffer*>(c.group->buffers()[i].get()); };
      if (c.pipeline->label() == "gemm_nt")
        run_gemm(buf(0), buf(1), buf(2), buf(3), c.groups);
      else
        run_swiglu(buf(0), buf(1), buf(2), c.groups);
    }
  }

  void map_read(const std::shared_ptr<gpu::Buffer>& buffer, uint64_t offset, uint64_t size,
                gpu::MapNotice notice) override {
    maps.push_back(size);
    if (auto e = check_map_request(*buffer, offset, size)) {
      // A refusal is told twice: to the error scopes, and to the notice, which runs before
      // map_read returns.
      raise(gpu::ErrorFilter::Validation, *e);
      notice(Err(*e));
      return;
    }
    static_cast<FakeBuffer*>(buffer.get())->set_state(gpu::Buffer::MapState::Pending);
    pending_.push_back({buffer, std::move(notice)});
  }

  Result<Unit, std::string> poll_wait() override {
    // The list is taken out first, so a notice that maps another buffer adds to the new list and
    // does not disturb this loop.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& p : pending) {
      if (drop_next_map) {
        drop_next_map = false;
        static_cast<FakeBuffer*>(p.buffer.get())->set_state(gpu::Buffer::MapState::Unmapped);
        // Destroying the callable releases what it captured, without its body having run.
        p.notice = nullptr;  // dropped without running
        continue;
      }
      // The state changes before the notice runs, so the notice may already read the range.
      static_cast<FakeBuffer*>(p.buffer.get())->set_state(gpu::Buffer::MapState::Mapped);
      p.notice(Unit{});
    }
    return Unit{};
  }

  Result<std::span<const std::byte>, std::string> mapped_range(const std::shared_ptr<gpu::Buffer>& buffer,
                                                               uint64_t offset, uint64_t size) override {
    auto* b = static_cast<FakeBuffer*>(buffer.get());
    if (b->map_state() != gpu::Buffer::MapState::Mapped) return Err(std::string("fake: not mapped"));
    if (offset + size > b->size()) return Err(std::string("fake: range outside the buffer"));
    // The span points into the buffer's own storage, with no copy, so the buffer must outlive it.
    return std::span<const std::byte>(b->bytes.data() + offset, size);
  }

  void unmap(const std::shared_ptr<gpu::Buffer>& buffer) override {
    static_cast<FakeBuffer*>(buffer.get())->set_state(gpu::Buffer::MapState::Unmapped);
  }

  // Every kernel access stays inside its buffers, or this says where not.
  std::string out_of_bounds;

 private:
  void run_gemm(FakeBuffer* params, FakeBuffer* x, FakeBuffer* w, FakeBuffer* y, const uint32_t* groups) {
    // Parameter words: output rows, output columns, and the shared dimension in groups of four
    // floats.
    const uint32_t rows = params->u(0), n = params->u(1), k4 = params->u(2);
    const size_t k = size_t{k4} * 4;
    const uint32_t tr = shaders::kGemmTileRows, tc = shaders::kGemmTileCols;
    // The first grid axis walks row tiles and the second column tiles, cut off at rows and n. With
    // 16-row tiles, 17 rows need two groups; a grid too small leaves outputs unwritten, which a
    // comparison of results can show.
    for (uint32_t gx = 0; gx < groups[0]; ++gx)
      for (uint32_t gy = 0; gy < groups[1]; ++gy)
        for (uint32_t r = gx * tr; r < (gx + 1) * tr && r < rows; ++r)
          for (uint32_t c = gy * tc; c < (gy + 1) * tc && c < n; ++c) {
            // Tested before the element is touched; the casts keep the products from wrapping at
            // 32 bits. A hit ends this dispatch and leaves later outputs as they were.
            if ((size_t{r} + 1) * k * 4 > x->size() || (size_t{c} + 1) * k * 4 > w->size() ||
                (size_t{r} * n + c + 1) * 4 > y->size()) {
              out_of_bounds = "gemm_nt row " + std::to_string(r) + " col " + std::to_string(c);
              return;
            }
            // A product of two floats is exact in double, so rounding comes from the sum and the
            // final cast. The result is close to the fixed-order one, not equal to the bit.
            double s = 0;
            for (size_t i = 0; i < k; ++i) s += double{x->f(r * k + i)} * double{w->f(c * k + i)};
            y->set_f(size_t{r} * n + c, static_cast<float>(s));
          }
  }

  void run_swiglu(FakeBuffer* params, FakeBuffer* y, FakeBuffer* gate, const uint32_t* groups) {
    // count is in groups of four floats, and grid_x is the grid width used to number the
    // workgroups.
    const uint32_t count = params->u(0), grid_x = params->u(1);
    const uint32_t per = shaders::kGateGroup;
    for (uint32_t gy = 0; gy < groups[1]; ++gy)
      for (uint32_t gx = 0; gx < groups[0]; ++gx) {
        // Numbers run row by row through the grid. For 272 groups, 64 per workgroup and a 4 x 2
        // grid, workgroup 4 takes 256 to 271 and workgroups 5 to 7 find nothing to do. A grid_x
        // unlike groups[0] would skip or repeat groups.
        const uint64_t number = uint64_t{gy} * grid_x + gx;
        for (uint64_t i = number * per; i < (number + 1) * per && i < count; ++i)
          for (uint64_t e = 4 * i; e < 4 * i + 4; ++e) {
            if ((e + 1) * 4 > y->size() || (e + 1) * 4 > gate->size()) {
              out_of_bounds = "swiglu element " + std::to_string(e);
              return;
            }
            const double g = gate->f(e);
            // Multiplies y by g * sigmoid(g) in place, so gating an element twice would apply the
            // factor twice. A gate of 0 gives 0.
            y->set_f(e, static_cast<float>(double{y->f(e)} * (g / (1.0 + std::exp(-g)))));
          }
      }
  }

  // Holding the buffer by shared_ptr keeps it alive until poll_wait has dealt with the request.
  struct Pending {
    std::shared_ptr<gpu::Buffer> buffer;
    gpu::MapNotice notice;
  };
  std::string name_ = "fake";
  gpu::Limits limits_;
  std::vector<Pending> pending_;
};

}  // namespace pelnar::encoder::test
