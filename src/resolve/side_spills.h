// The side spills of a full build (requests, arguments, parameters, return
// types, signatures): loading them whole with their fixed messages, and the
// signature-pairing thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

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

struct FlowSpill {
  SpillSlot args;
  SpillSlot params;
  SpillSlot rets;
  SpillSlot sigs;
  SpillSlot reqs;
};

Result<std::vector<references::requests::ReqRow>, IoError> load_request_spill(const SpillSlot& slot);
Result<ArgJoin, IoError> load_arg_spill(const SpillSlot& slot);
Result<ParamTable, IoError> load_param_spill(const SpillSlot& slot);
// None when the slot counts no record.
Result<std::optional<ChainReturns>, IoError> load_ret_spill(const SpillSlot& slot, Interner& interner);
Result<std::vector<similar::SigRow>, IoError> load_sig_spill(const std::string& path, uint64_t count);

// What the pairing thread hands back.
struct PairingOutcome {
  std::vector<similar::SimilarPair> pairs;
  similar::SimilarReport report;
  std::vector<similar::SigRow> rows;
};

using PairingFn = std::function<similar::SimilarResult(std::vector<similar::SigRow>)>;

// The signature-pairing thread. Joined by `join`, or by the destructor
// (whose result is dropped), so the thread never outlives its owner.
class PairingHandle {
 public:
  // Starts the thread over `rows`; "failed to spawn thread" when it cannot
  // start. `fn` defaults to similar::similar_pairs.
  static Result<PairingHandle, IoError> start(std::vector<similar::SigRow> rows, PairingFn fn = {});
  PairingHandle(PairingHandle&&) noexcept = default;
  PairingHandle& operator=(PairingHandle&&) noexcept;
  ~PairingHandle();

  // Waits for the thread; none when it ended abnormally or could not load
  // its rows.
  std::optional<PairingOutcome> join();
  // After join: why the thread could not load its rows, if so.
  std::optional<IoError> load_error() const;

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
};

// Starts the pairing, whose thread loads the signature spill; none (file
// deleted) when the slot counts no record. Zeroes the slot's count.
Result<std::optional<PairingHandle>, IoError> spawn_sig_pairing(FlowSpill& spill, PairingFn fn = {});

}  // namespace pelnar::resolve
