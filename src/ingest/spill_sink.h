// The reference and side spills of the streaming build: one buffered writer
// per side spill (rows back to back, no header), the six files of a build's
// staging directory, and `RefSink::consume`, which rebases a writer's
// references and side rows by its node base and appends them. Rows are
// encoded by the spill codec of `resolve/spill.h`, which the link phase
// reads back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ingest/apply.h"
#include "resolve/reference.h"
#include "resolve/side_spills.h"
#include "resolve/spill.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::ingest {

// The spill files of a build, inside its staging directory.
inline constexpr const char* kRefSpillName = ".refs.spill";
inline constexpr const char* kArgSpillName = ".refs.args";
inline constexpr const char* kParamSpillName = ".refs.params";
inline constexpr const char* kRetSpillName = ".refs.rets";
inline constexpr const char* kSigSpillName = ".refs.sigs";
inline constexpr const char* kReqSpillName = ".refs.reqs";

inline constexpr size_t kSpillBufferBytes = 8192;

// A side spill: rows appended through an 8,192-byte buffer, counted.
class SideSpillWriter {
 public:
  // Creates or truncates `path`.
  static Result<SideSpillWriter, IoError> create(std::string path);
  SideSpillWriter(SideSpillWriter&& o) noexcept;
  SideSpillWriter& operator=(SideSpillWriter&&) = delete;
  ~SideSpillWriter();

  // Appends the row `encode` writes into the byte list it is given; the
  // count grows once the whole row is in the buffer.
  template <class Encode>
  Result<Unit, IoError> write_row(Encode&& encode) {
    if (fd_ < 0) return Err(IoError::other("spill writer is closed"));
    encode(buffer_);
    ++count_;
    if (buffer_.size() >= kSpillBufferBytes) return flush();
    return Unit{};
  }
  uint64_t count() const { return count_; }
  const std::string& path() const { return path_; }
  // Tells `reader` every write to the file and its end.
  void tell(std::shared_ptr<resolve::SpillFollower> reader) { reader_ = std::move(reader); }

  // Flushes and closes; answers (path, rows written). The writer is spent
  // either way.
  Result<resolve::SpillSlot, IoError> finish() &&;

 private:
  SideSpillWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<Unit, IoError> flush();

  int fd_ = -1;
  std::string path_;
  std::vector<uint8_t> buffer_;
  uint64_t count_ = 0;
  uint64_t written_ = 0;
  std::shared_ptr<resolve::SpillFollower> reader_;
};

// Exclusive references to the six writers, used by one thread at a time.
struct RefSink {
  resolve::RefSpillWriter* refs;
  SideSpillWriter* args;
  SideSpillWriter* params;
  SideSpillWriter* rets;
  SideSpillWriter* sigs;
  SideSpillWriter* reqs;

  // Rebases by `base` and appends the references (imports also kept by the
  // reference writer), then arguments, parameters, return types,
  // signatures and requests. The first write error ends the call.
  Result<Unit, IoError> consume(std::vector<resolve::Reference>&& references, FlowSidecar&& side, uint64_t base);
};

// What the finished spills hand to the link phase.
struct FinishedSpills {
  resolve::RefSpill refs;
  resolve::FlowSpill flows;
};

// The six writers of one build, created in `dir`.
class SpillSet {
 public:
  static Result<SpillSet, IoError> create(const std::string& dir);
  RefSink sink() { return {&refs_, &args_, &params_, &rets_, &sigs_, &reqs_}; }
  // Finishes the side writers (arguments, parameters, return types,
  // signatures, requests), then the reference writer.
  Result<FinishedSpills, IoError> finish() &&;

 private:
  SpillSet(resolve::RefSpillWriter refs, SideSpillWriter args, SideSpillWriter params, SideSpillWriter rets,
           SideSpillWriter sigs, SideSpillWriter reqs)
      : refs_(std::move(refs)),
        args_(std::move(args)),
        params_(std::move(params)),
        rets_(std::move(rets)),
        sigs_(std::move(sigs)),
        reqs_(std::move(reqs)) {}
  resolve::RefSpillWriter refs_;
  SideSpillWriter args_, params_, rets_, sigs_, reqs_;
  // The argument and parameter spills are read back while they are
  // written (none when their readers could not start).
  std::shared_ptr<resolve::ArgSpillReader> args_read_;
  std::shared_ptr<resolve::ParamSpillReader> params_read_;
};

}  // namespace pelnar::ingest
