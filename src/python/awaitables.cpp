// The awaitables. The call converts its arguments (raising at once on a
// bad one) and dispatches an operation that owns copies of them; the
// operation runs the synchronous twin's work on a worker without the
// interpreter lock and reports every failure as text. Index methods hold
// their own reference to the pinned graph, so dropping the Index while a
// job is queued or running does not disturb it.

#include "python/awaitables.h"

#include <cxxabi.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/pool.h"
#include "index/driver/build.h"
#include "index/records.h"
#include "models/install.h"
#include "python/async_dispatch.h"
#include "python/index_ops.h"
#include "python/index_py.h"
#include "python/py_args.h"
#include "python/py_util.h"
#include "search/graph_query.h"
#include "search/ranked.h"
#include "search/report.h"
#include "search/tune.h"
#include "python/tune_args.h"
#include "python/tune_report_py.h"

namespace pelnar::py {
namespace {

namespace rec = index::records;

// Gives the text of any error type, chosen at compile time: message() where the type has one,
// otherwise text(). The result is an owned string, so it outlives the error it came from.
template <class E>
std::string text_of(const E& error) {
  if constexpr (requires { error.message(); }) {
    return std::string(error.message());
  } else {
    return std::string(error.text());
  }
}

// A list of records as a JSON array (keys ascending, spans arrays,
// non-finite scores null).
template <class R>
nlohmann::json json_list(const std::vector<R>& records) {
  // Starting from an explicit array makes an empty list serialize as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const R& r : records) out.push_back(rec::to_json(r));
  return out;
}

template <class Hit>
Outcome answer_outcome(const rec::SelectorAnswerOf<Hit>& answer) {
  // Turning the answer into JSON can itself be refused; that refusal becomes the future's error
  // like any other.
  auto json = rec::answer_json(answer);
  if (!json) return Outcome::error(text_of(json.error()));
  return Outcome::json(std::move(json).value());
}

// ---- module functions ----

const char* const kBuildNames[] = {"src", "out", nullptr};

// Converts (src, out=None) and dispatches the build; `answer` turns its
// report into the outcome.
template <class Answer>
PyObject* dispatch_build(const Signature& sig, PyObject* args, PyObject* kwargs, Answer answer) {
  PathArg src;
  std::optional<PathArg> out;
  if (!parse_args(sig, args, kwargs, &src, &out)) return nullptr;
  // The output directory is settled on the caller's thread, so the job gets a finished path and
  // needs only `src` and `dir`.
  std::string dir = ops::build_output_dir(src, out);
  return guarded([&] {
    return dispatch([src, dir, answer]() -> Outcome {
      // Runs on the worker without the interpreter lock. `answer` is also called there, so it must
      // not touch Python objects itself; what needs the lock has to go into Outcome::python.
      auto report = index::build_index(src, dir);
      if (!report) return Outcome::error(text_of(report.error()));
      return answer(std::move(report).value());
    });
  });
}

PyObject* fn_build(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"build()", kBuildNames, 1};
  // The line is plain text, so it is rendered on the worker and only the str is made under the
  // lock.
  return dispatch_build(kSig, args, kwargs, [](const auto& r) { return Outcome::text(index::build_line(r)); });
}

PyObject* fn_build_report(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"build_report()", kBuildNames, 1};
  // Takes the report by value to move it into the closure: new_build_report makes a Python object
  // and so has to wait for the lock, after the job's own locals are gone.
  return dispatch_build(kSig, args, kwargs, [](auto r) {
    return Outcome::python([r = std::move(r)] { return new_build_report(r); });
  });
}

PyObject* fn_search(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"index_dir", "query", "k", "explain", nullptr};
  static const Signature kSig{"search()", kNames, 2};
  PathArg index_dir;
  std::string query;
  // The starting values of `k` and `explain` are the defaults given in the docstring; the two have
  // to be changed together.
  uint64_t k = 10;
  bool explain = false;
  if (!parse_args(kSig, args, kwargs, &index_dir, &query, &k, &explain)) return nullptr;
  return guarded([&] {
    return dispatch([index_dir, query, k, explain]() -> Outcome {
      auto text = search::search_index_impl(index_dir, query, k, explain);
      if (!text) return Outcome::error(text_of(text.error()));
      return Outcome::text(std::move(text).value());
    });
  });
}

PyObject* fn_node(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"index_dir", "id", nullptr};
  static const Signature kSig{"node()", kNames, 2};
  PathArg index_dir;
  uint64_t id = 0;
  if (!parse_args(kSig, args, kwargs, &index_dir, &id)) return nullptr;
  return guarded([&] {
    return dispatch([index_dir, id]() -> Outcome {
      auto fields = ops::node_fields(index_dir, id);
      // This error is already a string, so it is moved out directly instead of going through
      // text_of.
      if (!fields) return Outcome::error(std::move(fields).error());
      // The fields are read on the worker; only the construction of the NodeInfo object is put off
      // until the interpreter lock is held.
      return Outcome::python([f = std::move(fields).value()] { return new_node_info(f); });
    });
  });
}

PyObject* fn_graph(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"index_dir", "verb", "name", "path", "kind", "id", "all", "ids",
                                       nullptr};
  static const Signature kSig{"graph()", kNames, 3};
  PathArg index_dir;
  std::string verb;
  index::GraphTarget target;
  // The addresses follow the order of kNames, so a new argument has to take the same place in both
  // lists. The selector fields go straight into `target`, which the job copies whole.
  if (!parse_args(kSig, args, kwargs, &index_dir, &verb, &target.name, &target.path, &target.kind,
                  &target.id, &target.all, &target.ids)) {
    return nullptr;
  }
  return guarded([&] {
    return dispatch([index_dir, verb, target]() -> Outcome {
      auto text = search::graph_query_selected(index_dir, verb, target);
      if (!text) return Outcome::error(text_of(text.error()));
      return Outcome::text(std::move(text).value());
    });
  });
}

// ---- ranked search and tuning ----

PyObject* fn_search_ranked(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"index_dir", "query", "k", nullptr};
  static const Signature kSig{"search_ranked()", kNames, 2};
  PathArg index_dir;
  std::string query;
  uint64_t k = 10;
  if (!parse_args(kSig, args, kwargs, &index_dir, &query, &k)) return nullptr;
  return guarded([&] {
    return dispatch([index_dir, query, k]() -> Outcome {
      // `searcher` stays alive for the whole job, which keeps the reference `s` below valid.
      auto searcher = search::cached_searcher(index_dir);
      if (!searcher) return Outcome::error(text_of(searcher.error()));
      const search::Searcher& s = *searcher.value();
      auto ranked = search::records_ranked(s, query, k, search::SearchFilter{});
      if (!ranked) return Outcome::error(text_of(ranked.error()));
      nlohmann::json out = nlohmann::json::object();
      out["fused"] = json_list(ranked.value().fused);
      // An explicit null keeps the key in the dict, so Python code can read "reranked" and
      // "encoderStatus" without first testing that they exist.
      out["reranked"] = ranked.value().reranked ? json_list(*ranked.value().reranked) : nlohmann::json(nullptr);
      out["encoderStatus"] = s.encoder_status ? nlohmann::json(*s.encoder_status) : nlohmann::json(nullptr);
      return Outcome::json(std::move(out));
    });
  });
}

PyObject* fn_tune(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"index_dir", "queries", "k", "apply", nullptr};
  static const Signature kSig{"tune()", kNames, 2};
  PathArg index_dir;
  // The query list is converted by convert_tune_queries while the arguments are parsed, so a
  // malformed pair raises at the call. The job receives plain C++ values.
  Converted<std::vector<search::tune::TuneQuery>> queries{convert_tune_queries};
  uint64_t k = 10;
  bool apply = false;
  if (!parse_args(kSig, args, kwargs, &index_dir, &queries, &k, &apply)) return nullptr;
  return guarded([&] {
    return dispatch([index_dir, queries = std::move(queries.value), k, apply]() -> Outcome {
      auto report = search::tune::tune_index(index_dir, queries, k, apply);
      if (!report) return Outcome::error(text_of(report.error()));
      // The report is turned into a dict at resolution, under the lock. A failure there is
      // reworded to the same "serialize record: " form that json_to_py uses.
      return Outcome::python([r = std::move(report).value()]() -> PyObject* {
        Ref dict = tune_report_to_dict(r);
        if (!dict) {
          Ref exc = Ref::steal(take_exception());
          // With no exception to describe, Ref holds null and the fallback text "unknown error" is
          // used.
          Ref msg = Ref::steal(exc ? PyObject_Str(exc.get()) : nullptr);
          const char* text = msg ? PyUnicode_AsUTF8AndSize(msg.get(), nullptr) : nullptr;
          // Clears an error raised by PyObject_Str or by the UTF-8 conversion, so the RuntimeError
          // set next is the only one. `text` points into `msg`, which lives until the end of this
          // block.
          PyErr_Clear();
          PyErr_Format(PyExc_RuntimeError, "serialize record: %s", text ? text : "unknown error");
          return nullptr;
        }
        return dict.release();
      });
    });
  });
}

// ---- model install ----

// The install steps on the worker. A refused variant travels in its display
// form, "RuntimeError: " and the variant message; every other failure as
// the text semantic_install raises.
Outcome install_outcome(const std::string& variant, const std::optional<std::string>& root, bool enable) {
  // Parsed first, so a refused variant is reported before any install step starts. The future's
  // exception is a RuntimeError already; the prefix is part of its text.
  auto parsed = models::parse_variant(variant);
  if (!parsed) return Outcome::error("RuntimeError: " + text_of(parsed.error()));
  // Both branches give the model directory on success, so the rest is the same for install and
  // enable.
  auto dir = enable ? models::enable(variant, root) : models::install(variant, root);
  if (!dir) return Outcome::error(text_of(dir.error()));
  return Outcome::text(std::move(dir).value());
}

// An empty root from the environment raises ValueError at the call, as an
// empty root argument does; false then. A refused variant, and every other
// failure of the roots, is left to the worker.
bool roots_usable(const std::string& variant, const std::optional<std::string>& root, bool enable) {
  auto usable = [](const Result<std::string, models::ModelError>& found) {
    // Only an error marked bad_value is raised at the call. Any other failure counts as usable
    // here, and the worker meets it again and reports it through the future.
    if (found || !found.error().bad_value) return true;
    PyErr_SetString(PyExc_ValueError, found.error().text.c_str());
    return false;
  };
  // Returning true lets the worker report the refused variant; with both a bad variant and an
  // empty root, the variant error is the one the caller sees.
  if (!models::parse_variant(variant)) return true;
  // The home directory matters only to enable. Since && stops at the first false, at most one
  // ValueError is set.
  return usable(models::install_base(root)) && (!enable || usable(models::pelnar_home()));
}

const char* const kModelNames[] = {"variant", "root", nullptr};

PyObject* fn_install(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"install()", kModelNames, 1};
  std::string variant;
  std::optional<PathArg> root;
  if (!parse_args(kSig, args, kwargs, &variant, &root)) return nullptr;
  return guarded([&]() -> PyObject* {
    // roots_usable has set the ValueError by the time it returns false, so null raises it at once
    // and no future is created.
    if (!roots_usable(variant, root, false)) return nullptr;
    return dispatch([variant, root]() -> Outcome { return install_outcome(variant, root, false); });
  });
}

PyObject* fn_enable(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"enable()", kModelNames, 1};
  std::string variant;
  std::optional<PathArg> root;
  if (!parse_args(kSig, args, kwargs, &variant, &root)) return nullptr;
  return guarded([&]() -> PyObject* {
    // Passing true adds the check of the home directory, which install does not make.
    if (!roots_usable(variant, root, true)) return nullptr;
    return dispatch([variant, root]() -> Outcome { return install_outcome(variant, root, true); });
  });
}

// ---- search_many ----

// The shared state of one batch: one slot per query, the loop and the
// future, and the count of jobs still to store their outcome. The loop and
// the future are released under the interpreter lock by the completing job.
struct Batch {
  // Holds one query's result; an empty `outcome` means that no job has stored one. The mutex makes
  // a Slot neither copyable nor movable, so the vector is built at its full size and must not
  // grow.
  struct Slot {
    std::mutex mu;
    std::optional<Result<std::string, std::string>> outcome;
  };
  explicit Batch(size_t n) : slots(n), remaining(n) {}
  std::vector<Slot> slots;
  // Raw pointers and not Refs: the last shared_ptr to the batch may go away on a worker without
  // the interpreter lock, where a Ref's destructor could not touch the count.
  PyObject* loop = nullptr;
  PyObject* future = nullptr;
  // Starts at the number of queries, and each job takes off one after storing its outcome. The job
  // that brings it from 1 to 0 completes the batch.
  std::atomic<size_t> remaining;
};

// Under the interpreter lock: the list of results in query order, or the
// first error in query order, or "batch slot never filled".
std::pair<Ref, bool> batch_value(Batch& batch) {
  std::vector<std::string> results;
  std::optional<std::string> error;
  for (Batch::Slot& slot : batch.slots) {
    std::optional<Result<std::string, std::string>> outcome;
    {
      std::lock_guard lk(slot.mu);
      // Moves the outcome out and leaves the slot empty, so the slot's mutex is held only for the
      // exchange.
      outcome = std::exchange(slot.outcome, std::nullopt);
    }
    if (!outcome) {
      error = "batch slot never filled";
      // Goes on looking, because a later slot may hold a real error, and that replaces this text.
      continue;
    }
    if (!outcome->ok()) {
      error = std::move(*outcome).error();
      // Stops at the first stored error. With slots ok, "a", "b" the future fails with "a",
      // whichever job finished first.
      break;
    }
    results.push_back(std::move(*outcome).value());
  }
  if (error) {
    Ref exc = Ref::steal(runtime_error(*error));
    if (!exc) return {Ref::steal(take_exception()), true};
    return {std::move(exc), true};
  }
  // Reached only when every slot held a text, so results[i] belongs to query i.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(results.size())));
  if (!list) return {Ref::steal(take_exception()), true};
  for (size_t i = 0; i < results.size(); ++i) {
    PyObject* s = PyUnicode_DecodeUTF8(results[i].data(), static_cast<Py_ssize_t>(results[i].size()),
                                       "replace");
    // Returning here drops the partly filled list and delivers the decoding error as the future's
    // exception.
    if (s == nullptr) return {Ref::steal(take_exception()), true};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return {std::move(list), false};
}

// Schedules the batch's one completion; the job that stored the last
// outcome calls it.
void complete_batch(Batch& batch) {
  // A worker must not take the interpreter lock during shutdown. The batch's two references are
  // then left unreleased.
  if (interpreter_finalizing()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  post_resolution(batch.loop, batch.future, [&] { return batch_value(batch); });
  // The references are given up while the lock is still held. Py_CLEAR also nulls the pointers, so
  // the batch keeps no dangling ones.
  Py_CLEAR(batch.future);
  Py_CLEAR(batch.loop);
  PyGILState_Release(gil);
}

// Completes `future` on the caller's thread: set_result(value) or
// set_exception(value). Null with the error set when that call raises.
PyObject* complete_now(Ref future, const char* method, PyObject* value) {
  // A direct call is allowed because the caller is on the loop's own thread and the future has not
  // been handed out yet, so it cannot have been cancelled.
  Ref r = Ref::steal(PyObject_CallMethod(future.get(), method, "O", value));
  if (!r) return nullptr;
  return future.release();
}

PyObject* fn_search_many(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"index_dir", "queries", "k", nullptr};
  static const Signature kSig{"search_many()", kNames, 2};
  PathArg index_dir;
  std::vector<std::string> queries;
  uint64_t k = 10;
  if (!parse_args(kSig, args, kwargs, &index_dir, &queries, &k)) return nullptr;
  return guarded([&]() -> PyObject* {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    Ref loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
    if (!loop) return nullptr;
    // The future is created before the queries are looked at, so even an empty list needs a
    // running loop and gives back an awaitable.
    Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    if (!future) return nullptr;
    if (queries.empty()) {
      Ref empty = Ref::steal(PyList_New(0));
      if (!empty) return nullptr;
      // With no queries there would be no job to count down and complete the batch, so the future
      // is completed here with an empty list.
      return complete_now(std::move(future), "set_result", empty.get());
    }
    // The searcher is taken here, on the caller's thread, and shared by
    // every job of the batch.
    auto searcher = search::cached_searcher(index_dir);
    if (!searcher) {
      Ref exc = Ref::steal(runtime_error(text_of(searcher.error())));
      if (!exc) return nullptr;
      // An index that cannot be opened fails the future, not the call, as a failed search does; no
      // job has been queued yet.
      return complete_now(std::move(future), "set_exception", exc.get());
    }
    std::shared_ptr<const search::Searcher> shared = std::move(searcher).value();
    auto batch = std::make_shared<Batch>(queries.size());
    // The batch gets references of its own before the first submit: a single-query batch may be
    // completed and its references released before submit even returns.
    batch->loop = Ref(loop).release();
    batch->future = Ref(future).release();
    async::Pool& pool = async::pool();
    for (size_t i = 0; i < queries.size(); ++i) {
      // Each job owns its query and shares the searcher and the batch, so both last until the last
      // job is gone, even after this call has returned.
      auto submitted = pool.submit(async::Job([query = std::move(queries[i]), shared, batch, k, i]() {
        std::optional<Result<std::string, std::string>> outcome;
        try {
          auto text = search::search_rendered_filtered(*shared, query, k, false, search::SearchFilter{});
          if (text) {
            outcome.emplace(std::move(text).value());
          } else {
            // A failed search fills its slot like a successful one; batch_value decides later
            // which error the future reports.
            outcome.emplace(Err(text_of(text.error())));
          }
        } catch (abi::__forced_unwind&) {
          // A forced unwind has to pass through, as in run_job. The other handlers turn an
          // exception into the slot's error, so the count below is still reached.
          throw;
        } catch (const std::exception& e) {
          outcome.emplace(Err(std::string(e.what())));
        } catch (...) {
          outcome.emplace(Err(std::string("search job failed")));
        }
        {
          std::lock_guard lk(batch->slots[i].mu);
          // Stored before the count goes down, because the job that takes the count to zero reads
          // every slot.
          batch->slots[i].outcome = std::move(outcome);
        }
        // fetch_sub returns the old value, so exactly one job can see 1. The acquire-release order
        // makes the outcomes stored by the other jobs visible to it.
        if (batch->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) complete_batch(*batch);
      }));
      if (!submitted) {
        // The refused job is queued all the same and still runs; the later
        // queries are never submitted. Count their slots down: when every
        // queued job has finished already, no job completes the batch and
        // its references are dropped here.
        const size_t never = queries.size() - i - 1;
        // In that example, if jobs 0 and 1 have both finished, the count is 2 and equals `never`,
        // so the references are dropped here. If they have not, the later of them reaches zero and
        // completes the batch. With never = 0 there is nothing to take off, and the queued jobs
        // complete the batch themselves.
        if (never > 0 && batch->remaining.fetch_sub(never, std::memory_order_acq_rel) == never) {
          Py_CLEAR(batch->future);
          Py_CLEAR(batch->loop);
        }
        PyErr_SetString(PyExc_RuntimeError, submitted.error().message().c_str());
        return nullptr;
      }
    }
    // This reference is separate from the batch's, so the caller's future stays valid after
    // complete_batch releases its own.
    return future.release();
  });
}

// ---- Index methods ----

std::shared_ptr<const kg::Kg> graph_of(PyObject* self) {
  // Returns a copy of the shared pointer. `self` must be an IndexObject, since the cast is
  // unchecked. The callers evaluate this in the lambda's capture, on the calling thread, so the
  // job never touches the Python object.
  return reinterpret_cast<IndexObject*>(self)->pinned->kg;
}

const char* const kSelectorNames[] = {"name", "path", "kind", "id", "all", nullptr};

}  // namespace

PyObject* index_node_async(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"id", nullptr};
  static const Signature kSig{"Index.node_async()", kNames, 1};
  uint64_t id = 0;
  if (!parse_args(kSig, args, kwargs, &id)) return nullptr;
  return guarded([&] {
    return dispatch([kg = graph_of(self), id]() -> Outcome {
      auto record = ops::node(*kg, id);
      // An id without a record resolves to None; it is not an error.
      if (!record) return Outcome::json(nullptr);
      return Outcome::json(rec::to_json(*record));
    });
  });
}

PyObject* index_nodes_async(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"Index.nodes_async()", kSelectorNames, 1};
  ops::Selector s;
  // The selector fields are only collected here. Whether they pick anything is decided by
  // ops::nodes in the job, so its refusal fails the future.
  if (!parse_args(kSig, args, kwargs, &s.name, &s.path, &s.kind, &s.id, &s.all)) return nullptr;
  return guarded([&] {
    return dispatch([kg = graph_of(self), s]() -> Outcome {
      auto records = ops::nodes(*kg, s);
      if (!records) return Outcome::error(std::move(records).error());
      return Outcome::json(json_list(records.value()));
    });
  });
}

PyObject* index_related_async(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"verb", "name", "path", "kind", "id", "all", nullptr};
  static const Signature kSig{"Index.related_async()", kNames, 2};
  std::string verb;
  ops::Selector s;
  if (!parse_args(kSig, args, kwargs, &verb, &s.name, &s.path, &s.kind, &s.id, &s.all)) return nullptr;
  return guarded([&] {
    return dispatch([kg = graph_of(self), verb, s]() -> Outcome {
      // answer_outcome covers a refusal by the query and turns the answer into JSON on the worker,
      // leaving only the Python objects to be built under the lock.
      return answer_outcome(ops::related(*kg, verb, s));
    });
  });
}

PyObject* index_reachable_async(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"name", "direction", "relations", "max_depth", "min_grade", "path",
                                       "kind", "id", "all", nullptr};
  static const Signature kSig{"Index.reachable_async()", kNames, 2};
  ops::Reach q;
  // An alias into `q`: filling the selector through it fills the request that the job copies
  // whole.
  ops::Selector& s = q.selector;
  // The selector fields are not adjacent here: `name` comes first and the other four follow
  // min_grade, matching kNames.
  if (!parse_args(kSig, args, kwargs, &s.name, &q.direction, &q.relations, &q.max_depth, &q.min_grade, &s.path,
                  &s.kind, &s.id, &s.all)) {
    return nullptr;
  }
  // The direction, relation and grade checks run in the job: a bad value
  // fails the future, not the call.
  return guarded([&] {
    return dispatch([kg = graph_of(self), q]() -> Outcome { return answer_outcome(ops::reachable(*kg, q)); });
  });
}

PyObject* index_why_async(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"from_id", "to_id", "name", nullptr};
  static const Signature kSig{"Index.why_async()", kNames, 1};
  uint64_t from_id = 0;
  // Left empty when not given, so the job can tell a missing to_id from the id 0.
  std::optional<uint64_t> to_id;
  std::optional<std::string> name;
  if (!parse_args(kSig, args, kwargs, &from_id, &to_id, &name)) return nullptr;
  return guarded([&] {
    return dispatch([kg = graph_of(self), from_id, to_id, name]() -> Outcome {
      auto records = ops::why(*kg, from_id, to_id, name);
      if (!records) return Outcome::error(std::move(records).error());
      return Outcome::json(json_list(records.value()));
    });
  });
}

PyObject* index_search_async(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"query", "k", "path", "prefix", "kind", "lang", "exported",
                                       "exclude_tests", nullptr};
  static const Signature kSig{"Index.search_async()", kNames, 1};
  std::string query;
  uint64_t k = 10;
  search::SearchFilter filter;
  if (!parse_args(kSig, args, kwargs, &query, &k, &filter.path, &filter.prefix, &filter.kind, &filter.lang,
                  &filter.exported, &filter.exclude_tests)) {
    return nullptr;
  }
  return guarded([&] {
    // Captures a copy of the index directory and not the graph: this search works from the
    // directory, so the job needs nothing of `self` once it is queued.
    return dispatch([dir = reinterpret_cast<IndexObject*>(self)->pinned->dir, query, k, filter]() -> Outcome {
      auto hits = ops::search(dir, query, k, filter);
      if (!hits) return Outcome::error(std::move(hits).error());
      return Outcome::json(json_list(hits.value()));
    });
  });
}

namespace {

// CPython keeps a pointer to the method definition in the function object, so these tables need
// static storage. The docstring's first line, ended by "--" and a blank line, is the form CPython
// reads as the text signature shown by help() and inspect.
PyMethodDef kBuild = {"build", cf(fn_build), kArgs,
                      "build(src, out=None)\n--\n\n"
                      "`await pelnar.build(src, out=None)` \xE2\x80\x94 returns the one-line report."};
PyMethodDef kBuildReport = {"build_report", cf(fn_build_report), kArgs,
                            "build_report(src, out=None)\n--\n\n"
                            "`await pelnar.build_report(src, out=None)` \xE2\x80\x94 returns the typed "
                            "[`BuildReport`]."};
// The signature line is text only; the defaults that take effect are the starting values in
// fn_search, so k=10 has to be kept equal in both places.
PyMethodDef kSearch = {"search", cf(fn_search), kArgs,
                       "search(index_dir, query, k=10, explain=False)\n--\n\n"
                       "`await pelnar.search(index_dir, query, k=10, explain=False)`."};
PyMethodDef kSearchMany = {
    "search_many", cf(fn_search_many), kArgs,
    "search_many(index_dir, queries, k=10)\n--\n\n"
    "`await pelnar.search_many(index_dir, [q1, q2, \xE2\x80\xA6], k=10)` \xE2\x80\x94 run many searches over "
    "one index\nconcurrently and get back a list of results in query order. One Future and one "
    "loop-thread\nresolution amortize the event-loop coordination that caps per-call awaits, so the "
    "worker\npool saturates every core. All jobs share the one cached [`Searcher`] mapping."};
PyMethodDef kNode = {"node", cf(fn_node), kArgs,
                     "node(index_dir, id)\n--\n\n"
                     "`await pelnar.node(index_dir, id)` \xE2\x80\x94 returns the typed [`NodeInfo`]."};
// The parameter order shown here is that of kNames in fn_graph, which decides how positional
// arguments are read.
PyMethodDef kGraph = {"graph", cf(fn_graph), kArgs,
                      "graph(index_dir, verb, name, path=None, kind=None, id=None, all=False, ids=False)\n--\n\n"
                      "`await pelnar.graph(index_dir, verb, name, \xE2\x80\xA6)`."};
PyMethodDef kSearchRanked = {
    "search_ranked", cf(fn_search_ranked), kArgs,
    "search_ranked(index_dir, query, k=10)\n--\n\n"
    "`await pelnar.search_ranked(index_dir, query, k=10)` \xE2\x80\x94 one search, both orderings: a dict with\n"
    "\"fused\" (a list of hit records), \"reranked\" (a list, or None without an encoder) and\n"
    "\"encoderStatus\" (a str, or None)."};
PyMethodDef kTune = {
    "tune", cf(fn_tune), kArgs,
    "tune(index_dir, queries, k=10, apply=False)\n--\n\n"
    "`await pelnar.tune(index_dir, queries, k=10, apply=False)` \xE2\x80\x94 the tuning core as an awaitable;\n"
    "`queries` is a list of `(query, expected_substring_or_None)` pairs."};
PyMethodDef kInstall = {"install", cf(fn_install), kArgs,
                        "install(variant, root=None)\n--\n\n"
                        "`await pelnar.install(variant, root=None)` \xE2\x80\x94 download + install the encoder weights\n"
                        "(hundreds of megabytes) without blocking the loop; returns the model directory."};
PyMethodDef kEnable = {"enable", cf(fn_enable), kArgs,
                       "enable(variant, root=None)\n--\n\n"
                       "`await pelnar.enable(variant, root=None)` \xE2\x80\x94 install AND enable globally; returns the\n"
                       "model directory."};

}  // namespace

// Each of these functions pairs one static definition with the given module, so a new awaitable
// needs a handler, a definition and a line here.
PyObject* make_build(PyObject* module) { return module_function(&kBuild, module); }
PyObject* make_build_report(PyObject* module) { return module_function(&kBuildReport, module); }
PyObject* make_search(PyObject* module) { return module_function(&kSearch, module); }
PyObject* make_search_many(PyObject* module) { return module_function(&kSearchMany, module); }
PyObject* make_node(PyObject* module) { return module_function(&kNode, module); }
PyObject* make_graph(PyObject* module) { return module_function(&kGraph, module); }
PyObject* make_search_ranked(PyObject* module) { return module_function(&kSearchRanked, module); }
PyObject* make_tune(PyObject* module) { return module_function(&kTune, module); }
PyObject* make_install(PyObject* module) { return module_function(&kInstall, module); }
PyObject* make_enable(PyObject* module) { return module_function(&kEnable, module); }

}  // namespace pelnar::py
