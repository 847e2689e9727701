#include "ingest/pack_thread.h"

#include <memory>
#include <utility>

#include "util/low_priority.h"
#include "util/out_of_memory.h"

namespace pelnar::ingest {

PackWriterThread PackWriterThread::start(pack::PackWriter writer, std::vector<std::string> paths) {
  PackWriterThread t;
  t.state_ = std::make_unique<State>();
  State* state = t.state_.get();
  // The writer lives in a heap cell so that, should the thread not start,
  // its channel end is still dropped here and the senders see it gone.
  auto owned = std::make_shared<pack::PackWriter>(std::move(writer));
  try {
    t.thread_ = std::thread([state, owned, paths = std::move(paths)]() mutable {
      try {
        pack::PackWriter w = std::move(*owned);
        owned.reset();
        // Nothing waits on the pack until the commit: its parallel work
        // takes the pool's threads only when the build's own steps leave
        // some free.
        util::at_low_priority([&] { state->result.emplace(std::move(w).finish(paths)); });
      } catch (...) {
        state->result.reset();
        state->out_of_memory = util::out_of_memory_in_flight();
      }
    });
    t.started_ = true;
  } catch (...) {
    t.started_ = false;
    state->out_of_memory = util::out_of_memory_in_flight();
  }
  return t;
}

PackWriterThread::PackWriterThread(PackWriterThread&& o) noexcept
    : state_(std::move(o.state_)), thread_(std::move(o.thread_)), started_(o.started_) {
  o.started_ = false;
}

PackWriterThread::~PackWriterThread() {
  if (thread_.joinable()) thread_.join();
}

Result<Unit, IoError> PackWriterThread::join() {
  if (thread_.joinable()) thread_.join();
  if (!started_ || !state_ || !state_->result) {
    if (state_ && state_->out_of_memory) return Err(IoError::other(util::out_of_memory_text("pack", kPackWriterPanicked)));
    return Err(IoError::other(std::string(kPackWriterPanicked)));
  }
  Result<Unit, IoError> out = std::move(*state_->result);
  state_->result.reset();
  return out;
}

}  // namespace pelnar::ingest
