// Work started on a thread of its own, beside the caller's next steps, and
// taken back through its future.
#pragma once

#include <exception>
#include <future>
#include <system_error>
#include <type_traits>
#include <utility>

namespace pelnar::util {

// Runs `body` (which returns a value) on a new thread and returns its
// future; what it throws comes out of the future's `get`. Where no thread
// can be had, it runs here first. The future waits for the thread when it
// goes unread.
template <class F>
std::future<std::invoke_result_t<F&>> run_beside(F body) {
  using T = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<T>, "the work answers a value");
  try {
    return std::async(std::launch::async, F(body));  // `body` stays whole for the fallback
  } catch (const std::system_error&) {
    std::promise<T> done;
    try {
      done.set_value(body());
    } catch (...) {
      done.set_exception(std::current_exception());
    }
    return done.get_future();
  }
}

}  // namespace pelnar::util
