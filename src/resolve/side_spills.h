// The side spills of a full build (requests, arguments, parameters, return
// types, signatures): loading them whole with their fixed messages, and the
// signature-pairing thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "graph/graph.h"
#include "references/requests.h"
#include "resolve/args.h"
#include "resolve/intern.h"
#include "resolve/reference.h"
#include "similar/similar_pairs.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::resolve {

struct SpillSlot {
  std::string path;
  uint64_t count = 0;  // records the absorber wrote
};

class SpillFollower;
template <class Product>
class SpillReader;
using ArgSpillReader = SpillReader<ArgJoin>;
using ParamSpillReader = SpillReader<ParamTable>;

struct FlowSpill {
  SpillSlot args;
  SpillSlot params;
  SpillSlot rets;
  SpillSlot sigs;
  SpillSlot reqs;
  // The argument and parameter spills as read while they were written, if
  // they were followed; otherwise they are loaded from their slots.
  std::shared_ptr<ArgSpillReader> args_read;
  std::shared_ptr<ParamSpillReader> params_read;
};

// A side spill read while it is still being written, on a thread of its
// own: the writer tells how many bytes it has written so far (`written`)
// and, at its end, how many rows (`close`); the thread decodes the rows
// written, waiting between reads until a window's worth more is there.
class SpillFollower {
 public:
  SpillFollower(const SpillFollower&) = delete;
  SpillFollower& operator=(const SpillFollower&) = delete;
  virtual ~SpillFollower();

  // The writer's side: `bytes` are in the file now.
  void written(uint64_t bytes) noexcept;
  // The writer's side, once: it wrote `rows` rows, or gave up (none).
  void close(std::optional<uint64_t> rows) noexcept;

 protected:
  SpillFollower(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  // The thread's bytes: what the writer has written, read as it is
  // written, up to the close. Its rows are read as loading the finished
  // file reads them, and fail the same way.
  class WrittenBytes;
  // Closes as given up, then waits for the thread.
  void stop() noexcept;

  std::string path_;
  int fd_ = -1;
  std::thread thread_;

 private:
  std::atomic<uint64_t> written_{0};
  // The thread sleeps until `written_` reaches this (or the writer closes).
  std::atomic<uint64_t> wanted_{UINT64_MAX};
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::optional<uint64_t> rows_;
};

// A spill read into its product (the argument join, the parameter table)
// while it is written. `take` waits for the end and answers the product
// (the one loading the finished file makes) or the first failure: a row
// that does not decode, a spill that ends inside a row or counts other rows
// than the writer wrote, a writer that gave up; the file is deleted then.
// The thread is joined by `take` or the destructor.
template <class Product>
class SpillReader final : public SpillFollower {
 public:
  // None when the file cannot be opened or the thread cannot start (the
  // spill is then loaded once written).
  static std::shared_ptr<SpillReader> start(const std::string& path);
  ~SpillReader() override;

  // Waits for the thread; answers once.
  Result<Product, IoError> take();

 private:
  using SpillFollower::SpillFollower;
  void run() noexcept;

  std::optional<Result<Product, IoError>> result_;
  bool taken_ = false;
};

Result<std::vector<references::requests::ReqRow>, IoError> load_request_spill(const SpillSlot& slot);
Result<ArgJoin, IoError> load_arg_spill(const SpillSlot& slot);
Result<ParamTable, IoError> load_param_spill(const SpillSlot& slot);
// None when the slot counts no record.
Result<std::optional<ChainReturns>, IoError> load_ret_spill(const SpillSlot& slot, Interner& interner);
Result<std::vector<similar::SigRow>, IoError> load_sig_spill(const std::string& path, uint64_t count);

// What the pairing thread hands back.
struct PairingOutcome {
  similar::SimilarReport report;
  std::vector<similar::SigRow> rows;
  // The similarity edges: each pair's both ways, in pair order.
  graph::EdgeLog edges;
};

using PairingFn = std::function<similar::SimilarResult(std::vector<similar::SigRow>)>;

// The signature-pairing thread. Joined by `join`, or by the destructor
// (whose result is dropped), so the thread never outlives its owner.
class PairingHandle {
 public:
  // Starts the thread over `rows`; where no thread can be had the pairing
  // runs here, before returning. `fn` defaults to similar::similar_pairs.
  static Result<PairingHandle, IoError> start(std::vector<similar::SigRow> rows, PairingFn fn = {});
  PairingHandle(PairingHandle&&) noexcept = default;
  PairingHandle& operator=(PairingHandle&&) noexcept;
  ~PairingHandle();

  // Waits for the thread; none when it ended abnormally or could not load
  // its rows.
  std::optional<PairingOutcome> join();
  // After join: why the thread could not load its rows, if so.
  std::optional<IoError> load_error() const;
  // After join: the text of what ended the thread abnormally, if so.
  const std::string& failure() const;
  // The signature rows given to the search.
  uint64_t row_count() const { return rows_; }

 private:
  struct State {
    std::optional<PairingOutcome> outcome;
    std::optional<IoError> load_error;
    std::string failure;
  };
  PairingHandle() = default;
  template <class Input>
  static Result<PairingHandle, IoError> start_with(Input input, PairingFn fn);
  friend Result<std::optional<PairingHandle>, IoError> spawn_sig_pairing(FlowSpill& spill, PairingFn fn);
  std::unique_ptr<State> state_;
  std::thread thread_;
  uint64_t rows_ = 0;
};

// Starts the pairing, whose thread loads the signature spill; none (file
// deleted) when the slot counts no record. Zeroes the slot's count.
Result<std::optional<PairingHandle>, IoError> spawn_sig_pairing(FlowSpill& spill, PairingFn fn = {});

}  // namespace pelnar::resolve
