// The GPU matrix-multiply back end: Y = X * W^T and a layer's whole gated MLP
// on a compute device (gpu/device.h), with the weight matrices resident on the
// device. Nothing in the system constructs one; tests and benchmarks do.
//
// Any failure is handed back as a text; the caller retires the back end with
// it (retire keeps the first reason) and the CPU redoes the work, so a device
// fault never fails a forward pass. Once retired, every operation fails at
// once with the first reason.
//
// Weights are uploaded once, at construction, keyed by the host address of
// their first float and their length: a GpuGemm must not outlive the weights
// it uploaded (a later matrix at a reused address would find a stale copy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "encoder/gpu/device.h"
#include "util/result.h"

namespace pelnar::encoder {

struct ModelWeights;

// Which scratch buffers a gemm_nt bind group joins around a weight matrix.
enum class Role : uint8_t { Plain = 0, MlpY = 1, MlpGate = 2, MlpOut = 3 };

// One scratch buffer and the byte count it was requested for (its size is
// that count raised to a multiple of 8).
struct Grown {
  std::shared_ptr<gpu::Buffer> buffer;
  uint64_t bytes = 0;
};

// (host address, element count) of a weight matrix.
using WeightKey = std::pair<const float*, size_t>;

struct Scratch {
  std::shared_ptr<gpu::Buffer> params_x;     // GemmParams of products reading "gemm x"
  std::shared_ptr<gpu::Buffer> params_y;     // GemmParams of the product reading "mlp y"
  std::shared_ptr<gpu::Buffer> params_gate;  // GateParams of the gate kernel
  std::optional<Grown> x;         // "gemm x": the chunk's activation rows
  std::optional<Grown> out;       // "gemm out": the chunk's result rows
  std::optional<Grown> readback;  // "gemm readback": host-readable copy of "gemm out"
  std::optional<Grown> y;         // "mlp y": fc11 projection, gated in place
  std::optional<Grown> gate;      // "mlp gate": fc12 projection
  std::map<std::tuple<const float*, size_t, Role>, std::shared_ptr<gpu::BindGroup>> bind_groups;
  std::shared_ptr<gpu::BindGroup> swiglu_group;
};

struct GpuGemmOptions {
  std::string name = "gpu-compute";
  // Lower the device's limits (0 keeps them): tests use small chunks.
  uint32_t max_groups = 0;
  uint64_t max_binding = 0;
};

class GpuGemm {
 public:
  // Builds the pipelines and uploads every matrix in `matrices` (each keyed
  // by its address and length). Fails when the device reports an error.
  static Result<std::unique_ptr<GpuGemm>, std::string> create(std::shared_ptr<gpu::Device> device,
                                                              std::span<const std::span<const float>> matrices,
                                                              GpuGemmOptions options = {});
  // The five matrices of every layer of a model.
  static Result<std::unique_ptr<GpuGemm>, std::string> for_model(std::shared_ptr<gpu::Device> device,
                                                                 const ModelWeights& weights,
                                                                 GpuGemmOptions options = {});
  ~GpuGemm();

  // y (exactly rows x n floats) = x (rows x k) * weights^T (n rows of k);
  // weights must be a resident matrix.
  Result<Unit, std::string> gemm(std::span<const float> x, size_t k, std::span<const float> weights, size_t n,
                                 size_t rows, std::span<float> y);
  // out (rows x dim) = ((x fc11^T) * silu(x fc12^T)) fc2^T.
  Result<Unit, std::string> mlp(std::span<const float> x, size_t dim, std::span<const float> fc11,
                                std::span<const float> fc12, std::span<const float> fc2, size_t inner, size_t rows,
                                std::span<float> out);

  std::optional<std::string> fault() const;
  void retire(std::string reason);

  Result<Unit, std::string> grid_admits(uint64_t n) const;
  Result<uint64_t, std::string> rows_per_chunk(uint64_t width, uint64_t rows) const;

  // The steps both operations share; the caller holds the scratch lock.
  Result<Unit, std::string> ensure_scratch(Scratch& scratch, uint64_t x_bytes, uint64_t out_bytes,
                                           std::optional<uint64_t> mlp_bytes);
  Result<Unit, std::string> bind(Scratch& scratch, Role role, const float* address, size_t length);
  void encode_gemm(gpu::CommandEncoder& encoder, const std::shared_ptr<gpu::BindGroup>& group, uint32_t rows,
                   uint32_t n) const;
  // Copies, submits, waits and reads back `count` floats into dst.
  Result<Unit, std::string> finish_chunk(gpu::CommandEncoder& encoder, const std::shared_ptr<gpu::Buffer>& source,
                                         const Grown& readback, float* dst, size_t count);

  // Runs body with the scratch locked (what the operations do); for tests.
  template <class F>
  auto with_scratch(F&& body) {
    std::lock_guard lock(scratch_mu_);
    return body(scratch_);
  }

  const std::string& name() const { return name_; }
  uint32_t tile_rows() const { return tile_rows_; }
  uint32_t tile_cols() const { return tile_cols_; }
  uint32_t gate_group() const { return gate_group_; }
  uint32_t max_groups() const { return max_groups_; }
  uint64_t max_binding() const { return max_binding_; }
  gpu::Device& device() const { return *device_; }

 private:
  GpuGemm() = default;
  template <class Body>
  Result<Unit, std::string> locked(Body&& body);

  std::string name_;
  std::shared_ptr<gpu::Device> device_;
  std::shared_ptr<gpu::ComputePipeline> gemm_pipeline_;
  std::shared_ptr<gpu::BindGroupLayout> gemm_layout_;
  std::shared_ptr<gpu::ComputePipeline> swiglu_pipeline_;
  std::shared_ptr<gpu::BindGroupLayout> swiglu_layout_;
  std::map<WeightKey, std::shared_ptr<gpu::Buffer>> weights_;
  uint64_t max_binding_ = 0;
  std::mutex scratch_mu_;
  bool poisoned_ = false;  // set when an exception left a locked section
  Scratch scratch_;
  mutable std::mutex fault_mu_;
  std::optional<std::string> fault_;
  uint32_t gate_group_ = 0;
  uint32_t tile_rows_ = 1;
  uint32_t tile_cols_ = 1;
  uint32_t max_groups_ = 0;
};

namespace gemm_gpu {

// Runs body inside error scopes for internal, out-of-memory and validation
// errors and folds what they caught into its result.
Result<Unit, std::string> scoped(gpu::Device& device, const std::function<Result<Unit, std::string>()>& body);

// The device error that no scope caught, once; empty afterwards.
std::optional<std::string> take_uncaptured();
// Records an uncaptured device error (the notice every GpuGemm installs).
void record_uncaptured(std::string text);

}  // namespace gemm_gpu

}  // namespace pelnar::encoder
