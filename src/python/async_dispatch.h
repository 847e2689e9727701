// Turning one blocking operation into an asyncio future. On the caller's
// thread `dispatch` creates a future on the running loop, hands a job to the
// process-wide worker pool and returns the future at once. On the worker the
// job runs the operation without the interpreter lock, then takes the lock
// only to build the Python value and to ask the loop (through its
// `call_soon_threadsafe`) to run `_pelnar_resolve`, which completes the future
// on the loop's own thread unless it has been cancelled. Cancelling stops no
// work.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "python/py_ref.h"

namespace pelnar::py {

// What an operation hands back: an error text (the future's RuntimeError
// carries exactly that text) or a way to build the Python value, run later
// under the interpreter lock.
class Outcome {
 public:
  // Builds the value: a new reference, or null with the Python error set
  // (that error becomes the future's exception).
  using Make = std::function<PyObject*()>;

  static Outcome error(std::string text) {
    Outcome o;
    o.error_ = std::move(text);
    return o;
  }
  // A str (bytes that are not UTF-8 shown as U+FFFD).
  static Outcome text(std::string value);
  // Converted by the JSON-to-Python rule at resolution.
  static Outcome json(nlohmann::json value);
  static Outcome python(Make make) {
    Outcome o;
    o.make_ = std::move(make);
    return o;
  }

  bool failed() const { return !make_; }
  const std::string& error_text() const { return error_; }
  // Under the interpreter lock.
  PyObject* build() const { return make_(); }

 private:
  Outcome() = default;
  std::string error_;
  Make make_;
};

// The operation run on a worker without the interpreter lock. It owns its
// arguments (copies, shared references). An exception that escapes it
// becomes an error text.
using Operation = std::function<Outcome()>;

// Called with the interpreter lock held, after the arguments are converted:
// the new future, or null with the Python error set (no running loop, a
// future that cannot be made, a worker thread that cannot be started).
PyObject* dispatch(Operation op);

// `_pelnar_resolve`, made once per process at first use (not a module
// attribute). A new reference, or null with the Python error set.
PyObject* resolver();

// The JSON-to-Python rule: null None, booleans, unsigned and negative
// integers int, floats float (non-finite None), strings str, arrays lists,
// objects dicts in the object's (ascending byte) key order. On failure null
// with RuntimeError "serialize record: {}" set.
PyObject* json_to_py(const nlohmann::json& value);

// The current Python error as an exception instance (new reference),
// clearing it; null when none is set.
PyObject* take_exception();

// A RuntimeError instance carrying `text` (malformed bytes replaced): a new
// reference, or null with the Python error set.
PyObject* runtime_error(const std::string& text);

// With the interpreter lock held: asks `loop` to complete `future` with the
// value `make_value` returns (an exception when its flag is true). Any
// failure is cleared; the future then stays pending.
void post_resolution(PyObject* loop, PyObject* future, const std::function<std::pair<Ref, bool>()>& make_value);

// True once the interpreter is shutting down (or gone): a worker must not
// attach to it then.
bool interpreter_finalizing();

}  // namespace pelnar::py
