/*
 * Runs matrix products and the whole gated MLP on a compute device, cutting the rows into chunks
 * that fit its binding and dispatch limits. Creation builds the pipelines and uploads the weight
 * matrices, which later calls find again by host address and length. A product checks its shapes,
 * takes the scratch lock, grows the shared buffers, looks up or builds bind groups, then for each
 * chunk writes inputs, submits the passes and waits for the readback. Device errors arrive through
 * error scopes or a process-wide slot and become error texts. Once a back end is retired, its
 * products return the recorded reason at once.
 */
#include "encoder/gemm_gpu.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "encoder/forward.h"
#include "encoder/shaders/spirv.h"
#include "util/bytes.h"

namespace pelnar::encoder {

namespace {

using gpu::ErrorFilter;

std::string join(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

// Scratch buffers are allocated with this rounding and finish_chunk copies and maps spans of the
// same rounding, so both sides must keep using it. Three floats are 12 bytes and give (12 + 7) / 8
// * 8 = 16.
uint64_t round_up8(uint64_t v) { return (v + 7) / 8 * 8; }
// Needs a non-zero b. Ten rows in tiles of four give (10 + 4 - 1) / 4 = 3 groups, the last one
// partly filled.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Pushes scopes for internal, out-of-memory and validation errors; pop()
// pops them in reverse order and returns the caught texts in pop order. A
// guard left without pop() (an exception) still pops its scopes.
class Scopes {
 public:
  explicit Scopes(gpu::Device& device) : device_(device) {
    device_.push_error_scope(ErrorFilter::Internal);
    device_.push_error_scope(ErrorFilter::OutOfMemory);
    device_.push_error_scope(ErrorFilter::Validation);
  }
  ~Scopes() {
    if (!popped_) pop();
  }
  std::vector<std::string> pop() {
    // Set before the first pop, so that if a pop throws the destructor does not start popping
    // again.
    popped_ = true;
    std::vector<std::string> texts;
    // Must match the number of pushes in the constructor. Validation was pushed last, so its text
    // comes first, then out-of-memory, then internal.
    for (int i = 0; i < 3; ++i) {
      // The interface's pops are complete when they return.
      auto caught = device_.pop_error_scope();
      if (!caught) continue;
      texts.push_back(caught->filter == ErrorFilter::OutOfMemory ? std::string("Out of Memory") : caught->message());
    }
    return texts;
  }

 private:
  gpu::Device& device_;
  bool popped_ = false;
};

// A one-shot channel from a map notice to the waiting thread. The notice owns
// the sending end; destroying it without sending closes the channel.
struct Channel {
  // Guards both value and closed; the notice may run on a different thread from the one in
  // receive().
  std::mutex mu;
  std::condition_variable cv;
  std::optional<gpu::MapResult> value;
  bool closed = false;

  // The result, or none when the sender was dropped without sending.
  std::optional<gpu::MapResult> receive() {
    std::unique_lock lock(mu);
    // The predicate also covers a result that arrived before the wait began, and spurious
    // wake-ups. Closing without a value ends the wait too, so a dropped notice cannot hang the
    // caller.
    cv.wait(lock, [&] { return value.has_value() || closed; });
    // Good for one call only: moving out of an optional leaves it engaged, so a second receive
    // would see a moved-from result.
    return std::move(value);
  }
};

// Not copyable, so the channel is closed by exactly one destructor. Callbacks that need copies
// share one Sender through a shared_ptr, and the channel closes when the last copy goes.
struct Sender {
  std::shared_ptr<Channel> channel;
  explicit Sender(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  void send(gpu::MapResult r) {
    std::lock_guard lock(channel->mu);
    // The first result wins; a repeated notice changes nothing.
    if (!channel->value) channel->value = std::move(r);
    channel->cv.notify_all();
  }
  ~Sender() {
    std::lock_guard lock(channel->mu);
    // Also set after a normal send, which is harmless because receive() returns the stored value
    // whether or not the channel is closed.
    channel->closed = true;
    channel->cv.notify_all();
  }
};

std::mutex& uncaptured_mu() {
  static std::mutex mu;
  return mu;
}
// One slot for the whole process, to be touched only while holding uncaptured_mu().
std::optional<std::string>& uncaptured() {
  static std::optional<std::string> text;
  return text;
}

// Fills a 16-byte parameter buffer with four little-endian words. Products pass row count, output
// width, input width / 4 and 0; the gate pass sends its count of four-float units, the grid width
// and two zeros.
void write_params(gpu::Device& device, const std::shared_ptr<gpu::Buffer>& buffer, uint32_t a, uint32_t b,
                  uint32_t c, uint32_t d) {
  uint8_t bytes[16];
  util::store_le<uint32_t>(bytes, a);
  util::store_le<uint32_t>(bytes + 4, b);
  util::store_le<uint32_t>(bytes + 8, c);
  util::store_le<uint32_t>(bytes + 12, d);
  device.queue_write(buffer, 0, std::as_bytes(std::span<const uint8_t>(bytes, 16)));
}

// The count is in floats, not rows: a chunk of 3 rows of width 8 passes 24.
void write_rows(gpu::Device& device, const std::shared_ptr<gpu::Buffer>& buffer, const float* rows, size_t count) {
  device.queue_write(buffer, 0, std::as_bytes(std::span<const float>(rows, count)));
}

constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();

}  // namespace

namespace gemm_gpu {

// Runs the body between pushing and popping the error scopes. Device calls may report trouble only
// through a scope, so a body that returned success still becomes an error if any text was caught.
// When both fail, the body's text comes first and the device's texts follow after "; ".
Result<Unit, std::string> scoped(gpu::Device& device, const std::function<Result<Unit, std::string>()>& body) {
  Scopes scopes(device);
  Result<Unit, std::string> r = body();
  const std::vector<std::string> texts = scopes.pop();
  if (texts.empty()) return r;
  if (r.ok()) return Err(join(texts));
  return Err(std::move(r).error() + "; " + join(texts));
}

std::optional<std::string> take_uncaptured() {
  std::lock_guard lock(uncaptured_mu());
  std::optional<std::string> out = std::move(uncaptured());
  // Moving from an optional leaves it engaged, so without this reset the next call would report an
  // emptied text as a new error.
  uncaptured().reset();
  return out;
}

void record_uncaptured(std::string text) {
  std::lock_guard lock(uncaptured_mu());
  // The first error not yet taken is kept: later ones are usually its echoes.
  if (!uncaptured()) uncaptured() = std::move(text);
}

}  // namespace gemm_gpu

Result<std::unique_ptr<GpuGemm>, std::string> GpuGemm::create(std::shared_ptr<gpu::Device> device,
                                                              std::span<const std::span<const float>> matrices,
                                                              GpuGemmOptions options) {
  if (!device) return Err(options.name + ": no device");
  std::unique_ptr<GpuGemm> g(new GpuGemm());
  g->name_ = std::move(options.name);
  g->device_ = device;
  // Receives errors raised outside the scopes. It captures nothing, so it stays valid even if the
  // device outlives this object.
  device->set_uncaptured_notice([](const gpu::DeviceError& e) {
    gemm_gpu::record_uncaptured(e.filter == ErrorFilter::OutOfMemory ? std::string("Out of Memory") : e.message());
  });
  const gpu::Limits& lim = device->limits();
  // Dispatches spread over x and y only, so the smaller of those two limits bounds either axis.
  // The option can only lower the limit, and 0 leaves the device's value in place.
  g->max_groups_ = std::min(lim.max_workgroups[0], lim.max_workgroups[1]);
  if (options.max_groups) g->max_groups_ = std::min(g->max_groups_, options.max_groups);
  // Bindings are addressed with 32-bit offsets by the kernels.
  g->max_binding_ = std::min<uint64_t>(lim.max_storage_binding, kU32);
  if (options.max_binding) g->max_binding_ = std::min(g->max_binding_, options.max_binding);
  if (g->max_groups_ == 0) return Err(g->name_ + ": the device admits no workgroups");
  // encode_gemm and the gate dispatch divide by these sizes to get workgroup counts, so they have
  // to agree with the kernels' own tiles.
  g->tile_rows_ = shaders::kGemmTileRows;
  g->tile_cols_ = shaders::kGemmTileCols;
  g->gate_group_ = shaders::kGateGroup;

  using gpu::BindingKind;
  auto created = gemm_gpu::scoped(*device, [&]() -> Result<Unit, std::string> {
    // Binding order is parameters, input rows, weights, output. bind() lists its buffers in the
    // same order, so change the two together.
    g->gemm_layout_ = device->create_bind_group_layout(
        "gemm_nt", {BindingKind::ReadOnlyStorage, BindingKind::ReadOnlyStorage, BindingKind::ReadOnlyStorage,
                    BindingKind::Storage});
    g->gemm_pipeline_ = device->create_compute_pipeline("gemm_nt", g->gemm_layout_, shaders::gemm_nt_spirv());
    // Of the two data buffers only the first is writable: the gate is applied in place to y, which
    // the output projection then reads.
    g->swiglu_layout_ = device->create_bind_group_layout(
        "swiglu", {BindingKind::ReadOnlyStorage, BindingKind::Storage, BindingKind::ReadOnlyStorage});
    g->swiglu_pipeline_ = device->create_compute_pipeline("swiglu", g->swiglu_layout_, shaders::swiglu_spirv());
    const uint32_t params_usage = gpu::kStorage | gpu::kCopyDst;
    // An MLP chunk writes three parameter sets before its single submission, so each needs its own
    // buffer; a shared one would hold only the last set. These buffers have a fixed size and are
    // not replaced when scratch grows.
    g->scratch_.params_x = device->create_buffer("gemm params x", 16, params_usage);
    g->scratch_.params_y = device->create_buffer("gemm params y", 16, params_usage);
    g->scratch_.params_gate = device->create_buffer("gate params", 16, params_usage);
    return Unit{};
  });
  if (!created) return Err(g->name_ + ": " + std::move(created).error());

  // One matrix at a time, each upload waited for, so only one staging copy
  // exists at once.
  for (std::span<const float> m : matrices) {
    // Identity is address and length, not contents. The host memory must stay alive and unchanged,
    // since later products look up the same pointer and edits made after the upload do not reach
    // the device.
    const WeightKey key{m.data(), m.size()};
    // A matrix shared by several layers is uploaded once, and empty ones are skipped.
    if (m.empty() || g->weights_.count(key)) continue;
    std::shared_ptr<gpu::Buffer> buffer;
    auto uploaded = gemm_gpu::scoped(*device, [&]() -> Result<Unit, std::string> {
      buffer = device->create_buffer("weights", m.size() * sizeof(float), gpu::kStorage | gpu::kCopyDst);
      device->queue_write(buffer, 0, std::as_bytes(m));
      return device->poll_wait();
    });
    if (!uploaded) return Err(g->name_ + ": uploading weights: " + std::move(uploaded).error());
    g->weights_.emplace(key, std::move(buffer));
  }
  // Catches errors that reached the notice instead of a scope, so creation does not succeed over
  // them.
  if (auto t = gemm_gpu::take_uncaptured()) return Err(g->name_ + ": " + *t);
  return g;
}

// Uploads the five projection matrices of every layer; norm weights and embeddings are not sent to
// the device. Products must later pass these same whole spans, because a sub-span has a different
// key.
Result<std::unique_ptr<GpuGemm>, std::string> GpuGemm::for_model(std::shared_ptr<gpu::Device> device,
                                                                 const ModelWeights& weights,
                                                                 GpuGemmOptions options) {
  std::vector<std::span<const float>> matrices;
  for (const auto& l : weights.layers)
    for (auto m : {l.wqkv, l.out_proj, l.fc11, l.fc12, l.fc2}) matrices.push_back(m);
  return create(std::move(device), matrices, std::move(options));
}

GpuGemm::~GpuGemm() = default;

std::optional<std::string> GpuGemm::fault() const {
  std::lock_guard lock(fault_mu_);
  return fault_;
}

// Keeps the first reason. From then on gemm and mlp return it before touching the device.
void GpuGemm::retire(std::string reason) {
  std::lock_guard lock(fault_mu_);
  if (!fault_) fault_ = std::move(reason);
}

// Tests that ceil(n / tile_cols_) workgroups fit on one axis, without dividing. With tiles of 4
// and 256 groups, 1024 features pass and 1025 would need a 257th group. Rows need no such test
// because rows_per_chunk already cuts them to fit.
Result<Unit, std::string> GpuGemm::grid_admits(uint64_t n) const {
  if (n <= uint64_t{tile_cols_} * max_groups_) return Unit{};
  return Err(name_ + ": rows_out " + std::to_string(n) + " exceeds the dispatch grid");
}

// Picks how many rows go to the device at once: the least of the rows left to do, the rows one
// dispatch can cover and the rows one binding can hold. For width 1024 and a 1 MiB binding, a row
// is 4096 bytes and 256 rows fit; with 64 groups of 8 rows the grid allows 512, so the chunk is
// 256. Callers pass the widest row involved, so that every buffer of the chunk fits.
Result<uint64_t, std::string> GpuGemm::rows_per_chunk(uint64_t width, uint64_t rows) const {
  const uint64_t row_bytes = width * 4;
  const uint64_t by_binding = row_bytes ? max_binding_ / row_bytes : 0;
  const uint64_t chunk = std::min({rows, uint64_t{max_groups_} * tile_rows_, by_binding});
  if (chunk == 0)
    return Err(name_ + ": one row of " + std::to_string(row_bytes) + " B exceeds the binding limit " +
               std::to_string(max_binding_) + " B");
  return chunk;
}

// Makes each scratch buffer at least as large as requested and keeps those already big enough.
// Without mlp_bytes the two MLP intermediates are left as they are. The caller must hold the
// scratch lock.
Result<Unit, std::string> GpuGemm::ensure_scratch(Scratch& s, uint64_t x_bytes, uint64_t out_bytes,
                                                  std::optional<uint64_t> mlp_bytes) {
  struct Slot {
    std::optional<Grown>* slot;
    const char* label;
    uint32_t usage;
    uint64_t bytes;
  };
  // Kernels write to out, which is then copied into the mappable readback buffer. The MLP
  // intermediates below get neither copy nor map usage, because only kernels write and read them.
  std::vector<Slot> slots = {
      {&s.x, "gemm x", gpu::kStorage | gpu::kCopyDst, x_bytes},
      {&s.out, "gemm out", gpu::kStorage | gpu::kCopySrc, out_bytes},
      {&s.readback, "gemm readback", gpu::kMapRead | gpu::kCopyDst, out_bytes},
  };
  if (mlp_bytes) {
    slots.push_back({&s.y, "mlp y", gpu::kStorage, *mlp_bytes});
    slots.push_back({&s.gate, "mlp gate", gpu::kStorage, *mlp_bytes});
  }
  bool replaced = false;
  for (const Slot& slot : slots) {
    // Against the recorded request, not the rounded-up size.
    if (*slot.slot && (*slot.slot)->bytes >= slot.bytes) continue;
    Scopes scopes(*device_);
    std::shared_ptr<gpu::Buffer> buffer = device_->create_buffer(slot.label, round_up8(slot.bytes), slot.usage);
    const std::vector<std::string> texts = scopes.pop();
    if (!texts.empty()) return Err(join(texts));
    *slot.slot = Grown{std::move(buffer), slot.bytes};
    replaced = true;
  }
  if (replaced) {
    // A bind group refers to the buffers it was built with, so cached groups would still address
    // the replaced ones. bind() and mlp() rebuild them on demand.
    s.bind_groups.clear();
    s.swiglu_group.reset();
  }
  return Unit{};
}

// Caches one bind group per matrix and role. The role belongs in the key because the same weights
// bound for another role use different input and output buffers.
Result<Unit, std::string> GpuGemm::bind(Scratch& s, Role role, const float* address, size_t length) {
  const auto key = std::make_tuple(address, length, role);
  if (s.bind_groups.count(key)) return Unit{};
  const auto w = weights_.find(WeightKey{address, length});
  if (w == weights_.end()) return Err(name_ + ": weight matrix is not resident on the device");
  std::shared_ptr<gpu::Buffer> params;
  const std::optional<Grown>* in = nullptr;
  const std::optional<Grown>* out = nullptr;
  // Plain goes from x to out. In the MLP, x feeds both y and gate, and y feeds out; that last step
  // uses params_y because its input and output widths are swapped.
  switch (role) {
    case Role::Plain: params = s.params_x, in = &s.x, out = &s.out; break;
    case Role::MlpY: params = s.params_x, in = &s.x, out = &s.y; break;
    case Role::MlpGate: params = s.params_x, in = &s.x, out = &s.gate; break;
    case Role::MlpOut: params = s.params_y, in = &s.y, out = &s.out; break;
  }
  if (!in || !out || !*in || !*out) return Err(name_ + ": scratch buffers missing after growth (invariant)");
  s.bind_groups[key] =
      device_->create_bind_group("gemm_nt", gemm_layout_, {params, (*in)->buffer, w->second, (*out)->buffer});
  return Unit{};
}

// Rows are spread over the x axis and output features over the y axis, with partial tiles rounded
// up. The exact extents reach the kernel through the parameter buffer.
void GpuGemm::encode_gemm(gpu::CommandEncoder& encoder, const std::shared_ptr<gpu::BindGroup>& group, uint32_t rows,
                          uint32_t n) const {
  gpu::ComputePass pass = encoder.begin_compute_pass("gemm_nt");
  pass.set_pipeline(gemm_pipeline_);
  pass.set_bind_group(0, group);
  pass.dispatch(static_cast<uint32_t>(ceil_div(rows, tile_rows_)), static_cast<uint32_t>(ceil_div(n, tile_cols_)),
                1);
  pass.end();
}

// Appends the copy to the readback buffer, submits everything encoded so far and blocks until the
// results are in dst. Waiting here is what lets the next chunk reuse the same scratch buffers.
Result<Unit, std::string> GpuGemm::finish_chunk(gpu::CommandEncoder& encoder,
                                                const std::shared_ptr<gpu::Buffer>& source, const Grown& readback,
                                                float* dst, size_t count) {
  const uint64_t bytes = uint64_t{count} * 4;
  // The padded span can exceed the chunk's data by 4 bytes, but it stays inside both buffers
  // because ensure_scratch rounds their sizes the same way. Only count floats are decoded.
  const uint64_t span = round_up8(bytes);
  encoder.copy_buffer_to_buffer(source, 0, readback.buffer, 0, span);
  device_->queue_submit(encoder.finish());

  auto channel = std::make_shared<Channel>();
  auto sender = std::make_shared<Sender>(channel);
  device_->map_read(readback.buffer, 0, span, [sender](gpu::MapResult r) { sender->send(std::move(r)); });
  sender.reset();  // the notice now holds the only sending end

  // Waits for the submitted work before receive() is called; a notice discarded without firing
  // closes the channel and is reported below.
  if (auto polled = device_->poll_wait(); !polled) return Err("poll: " + polled.error());
  std::optional<gpu::MapResult> got = channel->receive();
  if (!got) return Err(std::string("readback callback never fired"));
  if (!got->ok()) return Err("readback map: " + got->error());
  auto view = device_->mapped_range(readback.buffer, 0, span);
  if (!view) return Err("readback range: " + view.error());
  // Little-endian floats; the view need not be aligned.
  const std::byte* p = view->data();
  for (size_t i = 0; i < count; ++i) {
    const uint32_t bits = util::load_le<uint32_t>(reinterpret_cast<const uint8_t*>(p + 4 * i));
    // Copies the bit pattern, so every value arrives unchanged, NaN payloads included.
    std::memcpy(dst + i, &bits, 4);
  }
  device_->unmap(readback.buffer);
  return Unit{};
}

// Runs a body with exclusive use of the scratch buffers, so products on one GpuGemm take turns. An
// exception may leave scratch half updated, so it sets poisoned_, and later calls are refused
// instead of working from that state.
template <class Body>
Result<Unit, std::string> GpuGemm::locked(Body&& body) {
  std::lock_guard lock(scratch_mu_);
  if (poisoned_) return Err(name_ + ": scratch lock poisoned");
  try {
    return body();
  } catch (const std::exception& e) {
    poisoned_ = true;
    return Err(name_ + ": device work ended abnormally: " + e.what());
  } catch (...) {
    poisoned_ = true;
    return Err(name_ + ": device work ended abnormally");
  }
}

Result<Unit, std::string> GpuGemm::gemm(std::span<const float> x, size_t k, std::span<const float> weights, size_t n,
                                        size_t rows, std::span<float> y) {
  if (auto f = fault()) return Err(std::move(*f));
  // The kernel receives the input width as k / 4, so a remainder would be lost. Zero passes this
  // test and is rejected by the next one, which checks for zeros before it divides.
  if (k % 4 != 0) return Err(name_ + ": dim_in " + std::to_string(k) + " is not a multiple of 4");
  // Callers check shapes; a direct caller gets a text, never an overrun.
  if (k == 0 || rows == 0 || n == 0 || y.size() / n != rows || y.size() % n || x.size() / k < rows || weights.size() / k < n)
    return Err(name_ + ": GEMM operand shapes disagree");
  PELNAR_TRY(grid_admits(n));
  // The wider of input and output row sets the chunk, so both x and out fit in a binding.
  PELNAR_TRY_ASSIGN(const uint64_t chunk, rows_per_chunk(std::max(n, k), rows));
  // Guards the narrowing casts to 32-bit parameter words below.
  if (n > kU32 || k / 4 > kU32) return Err(name_ + ": GEMM extent exceeds 32 bits");
  return locked([&]() -> Result<Unit, std::string> {
    Scratch& s = scratch_;
    PELNAR_TRY(ensure_scratch(s, k * chunk * 4, chunk * n * 4, std::nullopt));
    PELNAR_TRY(bind(s, Role::Plain, weights.data(), weights.size()));
    if (!s.x || !s.out || !s.readback) return Err(name_ + ": scratch buffers missing after growth (invariant)");
    const auto it = s.bind_groups.find(std::make_tuple(weights.data(), weights.size(), Role::Plain));
    if (it == s.bind_groups.end()) return Err(name_ + ": bind group missing after insert (invariant)");
    const std::shared_ptr<gpu::BindGroup> group = it->second;
    auto run = gemm_gpu::scoped(*device_, [&]() -> Result<Unit, std::string> {
      // Ten rows with a chunk of 4 run as 4, 4 and 2. The bind group serves every chunk, because
      // the buffers do not change inside the loop.
      for (size_t start = 0; start < rows; start += chunk) {
        const size_t m = std::min<size_t>(chunk, rows - start);
        write_params(*device_, s.params_x, static_cast<uint32_t>(m), static_cast<uint32_t>(n),
                     static_cast<uint32_t>(k / 4), 0);
        write_rows(*device_, s.x->buffer, x.data() + start * k, m * k);
        gpu::CommandEncoder encoder("gemm_nt");
        encode_gemm(encoder, group, static_cast<uint32_t>(m), static_cast<uint32_t>(n));
        PELNAR_TRY(finish_chunk(encoder, s.out->buffer, *s.readback, y.data() + start * n, m * n));
      }
      return Unit{};
    });
    // Taken before run is examined, so the slot is emptied even when the product failed; a
    // leftover text would be blamed on the next product.
    if (auto t = gemm_gpu::take_uncaptured()) return Err(name_ + ": " + *t);
    if (!run) return Err(name_ + ": " + std::move(run).error());
    return Unit{};
  });
}

// Computes fc2 * (fc11 * x gated by fc12 * x) with one submission per chunk, so the intermediates
// stay on the device and only the final rows are read back.
Result<Unit, std::string> GpuGemm::mlp(std::span<const float> x, size_t dim, std::span<const float> fc11,
                                       std::span<const float> fc12, std::span<const float> fc2, size_t inner,
                                       size_t rows, std::span<float> out) {
  if (auto f = fault()) return Err(std::move(*f));
  if (dim % 4 != 0 || inner % 4 != 0)
    return Err(name_ + ": dim " + std::to_string(dim) + " / inner " + std::to_string(inner) +
               " not multiples of 4");
  // The 128-bit products cannot wrap, so huge extents cannot slip past the size checks. The output
  // must match exactly, while inputs may be longer than needed.
  const unsigned __int128 rd = static_cast<unsigned __int128>(rows) * dim;
  const unsigned __int128 id = static_cast<unsigned __int128>(inner) * dim;
  if (out.size() != rd || x.size() < rd || fc2.size() < id || fc11.size() < id || fc12.size() < id)
    return Err(name_ + ": MLP operand shapes disagree");
  // Zero extents make the products above zero and can satisfy those checks, so they are refused
  // separately.
  if (rows == 0 || dim == 0 || inner == 0) return Err(name_ + ": MLP operand shapes disagree");
  // Both widths are tested because each is an output width: inner for fc11 and fc12, dim for fc2.
  PELNAR_TRY(grid_admits(inner));
  PELNAR_TRY(grid_admits(dim));
  PELNAR_TRY_ASSIGN(const uint64_t chunk, rows_per_chunk(std::max(dim, inner), rows));
  if (inner > kU32 || dim > kU32) return Err(name_ + ": MLP extent exceeds 32 bits");
  return locked([&]() -> Result<Unit, std::string> {
    Scratch& s = scratch_;
    PELNAR_TRY(ensure_scratch(s, dim * chunk * 4, dim * chunk * 4, chunk * inner * 4));
    PELNAR_TRY(bind(s, Role::MlpY, fc11.data(), fc11.size()));
    PELNAR_TRY(bind(s, Role::MlpGate, fc12.data(), fc12.size()));
    PELNAR_TRY(bind(s, Role::MlpOut, fc2.data(), fc2.size()));
    // This group binds no weight matrix, so one serves all layers until ensure_scratch replaces a
    // buffer.
    if (!s.swiglu_group) {
      if (!s.y || !s.gate) return Err(name_ + ": MLP scratch missing after growth (invariant)");
      s.swiglu_group = device_->create_bind_group("swiglu", swiglu_layout_, {s.params_gate, s.y->buffer,
                                                                              s.gate->buffer});
    }
    if (!s.x || !s.out || !s.readback) return Err(name_ + ": scratch buffers missing after growth (invariant)");
    std::shared_ptr<gpu::BindGroup> groups[3];
    const std::tuple<const float*, size_t, Role> keys[3] = {{fc11.data(), fc11.size(), Role::MlpY},
                                                            {fc12.data(), fc12.size(), Role::MlpGate},
                                                            {fc2.data(), fc2.size(), Role::MlpOut}};
    for (int i = 0; i < 3; ++i) {
      const auto it = s.bind_groups.find(keys[i]);
      if (it == s.bind_groups.end()) return Err(name_ + ": bind group missing after insert (invariant)");
      groups[i] = it->second;
    }
    const std::shared_ptr<gpu::BindGroup> gate_group = s.swiglu_group;
    auto run = gemm_gpu::scoped(*device_, [&]() -> Result<Unit, std::string> {
      for (size_t start = 0; start < rows; start += chunk) {
        const uint64_t m = std::min<uint64_t>(chunk, rows - start);
        // The gate grid is checked before anything of the chunk is written.
        const uint64_t gate_groups = m * inner / 4;
        // The gate works on units of four floats, laid out in a grid because one axis may be too
        // short. With m = 100, inner = 3072 and 64 units per group, 76800 units need 1200 groups;
        // at a limit of 1000 per axis that gives a 1000 x 2 grid.
        const uint64_t total = ceil_div(gate_groups, gate_group_);
        const uint64_t grid_x = std::min<uint64_t>(total, max_groups_);
        const uint64_t grid_y = ceil_div(total, std::max<uint64_t>(grid_x, 1));
        if (grid_y > max_groups_ || gate_groups > kU32)
          return Err("gate grid " + std::to_string(total) + " workgroups exceeds the dispatch limits");
        write_params(*device_, s.params_x, static_cast<uint32_t>(m), static_cast<uint32_t>(inner),
                     static_cast<uint32_t>(dim / 4), 0);
        // The output projection reads rows of width inner and writes rows of width dim, the
        // reverse of params_x.
        write_params(*device_, s.params_y, static_cast<uint32_t>(m), static_cast<uint32_t>(dim),
                     static_cast<uint32_t>(inner / 4), 0);
        write_params(*device_, s.params_gate, static_cast<uint32_t>(gate_groups), static_cast<uint32_t>(grid_x), 0,
                     0);
        write_rows(*device_, s.x->buffer, x.data() + start * dim, m * dim);
        gpu::CommandEncoder encoder("mlp");
        encode_gemm(encoder, groups[0], static_cast<uint32_t>(m), static_cast<uint32_t>(inner));
        encode_gemm(encoder, groups[1], static_cast<uint32_t>(m), static_cast<uint32_t>(inner));
        {
          // Has to come after both projections, whose results it combines, and before the last
          // product, which reads the gated y.
          gpu::ComputePass pass = encoder.begin_compute_pass("swiglu");
          pass.set_pipeline(swiglu_pipeline_);
          pass.set_bind_group(0, gate_group);
          pass.dispatch(static_cast<uint32_t>(grid_x), static_cast<uint32_t>(grid_y), 1);
          pass.end();
        }
        encode_gemm(encoder, groups[2], static_cast<uint32_t>(m), static_cast<uint32_t>(dim));
        PELNAR_TRY(finish_chunk(encoder, s.out->buffer, *s.readback, out.data() + start * dim, m * dim));
      }
      return Unit{};
    });
    if (auto t = gemm_gpu::take_uncaptured()) return Err(name_ + ": " + *t);
    if (!run) return Err(name_ + ": " + std::move(run).error());
    return Unit{};
  });
}

}  // namespace pelnar::encoder
