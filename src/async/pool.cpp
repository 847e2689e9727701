#include "async/pool.h"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "util/env.h"
#include "util/io_error.h"
#include "util/utf8.h"

namespace pelnar::async {
namespace {

thread_local std::string t_worker_name;

std::optional<std::string> start_std_thread(std::string name, std::function<void()> body) {
  try {
    std::thread([name = std::move(name), body = std::move(body)] {
      std::string os_name = os_thread_name(name);
      // Naming is cosmetic: a refusal leaves the inherited name.
      (void)pthread_setname_np(pthread_self(), os_name.c_str());
      t_worker_name = name;
      body();
    }).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    return IoError::os(e.code().value()).message();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}


}  // namespace

Pool::Pool(PoolOptions options)
    : max_workers_(options.max_workers),
      shared_(std::make_shared<Shared>()),
      prefix_(std::move(options.name_prefix)),
      start_(options.start ? std::move(options.start) : ThreadStarter(start_std_thread)) {
  auto [tx, rx] = util::channel<Job>(util::kUnbounded);
  sender_ = std::move(tx);
  receiver_ = std::move(rx);
}

Pool::~Pool() {
  sender_.reset();
  receiver_.reset();
}

Result<Unit, SubmitError> Pool::submit(Job job) {
  if (sender_.send(std::move(job))) {
    // The pool holds a receiving end for its whole life, so the queue is
    // open while the pool exists.
    return Err(SubmitError{"pelnar async pool channel closed"});
  }
  if (shared_->spare.fetch_sub(1, std::memory_order_acq_rel) > 0) return Unit{};
  for (;;) {
    uint64_t n = started_.load(std::memory_order_acquire);
    if (n >= max_workers_) return Unit{};
    if (started_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) {
      return spawn_worker(n);
    }
  }
}

Result<Unit, SubmitError> Pool::spawn_worker(uint64_t n) {
  util::Receiver<Job> rx = receiver_;
  std::shared_ptr<Shared> shared = shared_;
  auto body = [rx = std::move(rx), shared = std::move(shared)]() mutable {
    for (;;) {
      shared->spare.fetch_add(1, std::memory_order_acq_rel);
      std::optional<Job> job = rx.recv();
      if (!job) break;
      try {
        job->run();
      } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind the thread
      } catch (...) {
        // A job reports its own outcome; one that throws anyway must not
        // take the worker down with it.
      }
    }
  };
  std::optional<std::string> failed = start_(prefix_ + std::to_string(n), std::move(body));
  if (!failed) return Unit{};
  // Give the place back unless another submitter has claimed one since, so
  // that no two workers ever share a number.
  uint64_t expected = n + 1;
  started_.compare_exchange_strong(expected, n, std::memory_order_acq_rel);
  return Err(SubmitError{"spawn pelnar async worker: " + *failed});
}

namespace {

// The live process-wide pool. A fork()ed child inherits the parent's pool
// object but none of its worker threads: the child handler forgets it (the
// old object is leaked, its queue may hold a lock of a thread that no longer
// exists) and the child's first use makes a pool of its own.
std::atomic<Pool*> g_pool{nullptr};

void forget_pool_in_child() { g_pool.store(nullptr, std::memory_order_relaxed); }

Pool* make_process_pool() {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  PoolOptions options;
  options.max_workers = max_workers_for(env::get("PELNAR_ASYNC_WORKERS"), online);
  return new Pool(std::move(options));  // lives until the process ends
}

}  // namespace

Pool& pool() {
  static const bool registered = [] {
    (void)pthread_atfork(nullptr, nullptr, &forget_pool_in_child);
    return true;
  }();
  (void)registered;
  Pool* p = g_pool.load(std::memory_order_acquire);
  if (p != nullptr) return *p;
  Pool* made = make_process_pool();
  if (g_pool.compare_exchange_strong(p, made, std::memory_order_acq_rel)) return *made;
  delete made;  // a concurrent first caller stored its pool first; ours never ran a job
  return *p;
}

uint64_t max_workers_for(std::optional<std::string_view> value, long online_processors) {
  if (value) {
    std::optional<uint64_t> n = env::parse_unsigned(*value);
    if (n && *n != 0) return *n;
  }
  if (online_processors <= 0) return 32;
  return 8 * static_cast<uint64_t>(online_processors);
}

std::string os_thread_name(std::string_view name) {
  constexpr size_t kMax = 15;
  return std::string(utf8::prefix(name, kMax));  // never splitting a character
}

const std::string& current_worker_name() { return t_worker_name; }

}  // namespace pelnar::async
