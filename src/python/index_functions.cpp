// The synchronous index functions: each converts its arguments, releases
// the interpreter lock for the whole operation, and builds the Python
// result (or raises RuntimeError with the failure text) once it holds the
// lock again.

#include <filesystem>
#include <string>

#include "python/index_functions.h"
#include "python/index_py.h"
#include "python/py_args.h"
#include "python/py_util.h"
#include "index/driver/build.h"
#include "search/graph_query.h"
#include "search/ranked.h"
#include "search/report.h"
#include "search/tune.h"
#include "python/py_records.h"
#include "python/tune_args.h"
#include "python/tune_report_py.h"

namespace pelnar::py {
namespace {

// Parses (src, out=None) and runs one build without the lock.
bool run_build(const Signature& sig, PyObject* args, PyObject* kwargs, Result<index::IndexReport, IoError>* result) {
  // False means the arguments did not parse, and the caller returns null at once. A failed build
  // still returns true and leaves its error in `result`, so a caller has to check both the return
  // value and the result.
  PathArg src;
  std::optional<PathArg> out;
  if (!parse_args(sig, args, kwargs, &src, &out)) return false;
  // Settled from the parsed arguments before the lock is released. The lambda below can capture
  // `src` and `dir` by reference because both outlive the call.
  const std::string dir = ops::build_output_dir(src, out);
  *result = without_lock([&] { return index::build_index(src, dir); });
  return true;
}

// Used by both build functions, whose arguments run_build parses as `src`, then `out`. The names
// must keep that order and end in null; the 1 in each Signature matches the single parameter
// without a default.
const char* const kBuildNames[] = {"src", "out", nullptr};

// Parsing happens inside `guarded` here, unlike in the functions from fn_index_search on, because
// run_build joins it to the build.
PyObject* fn_index_build(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"index_build()", kBuildNames, 1};
  return guarded([&]() -> PyObject* {
    // A placeholder, since run_build assigns through a pointer and needs an existing Result. It is
    // replaced whenever run_build returns true, so this empty error is never the one raised.
    Result<index::IndexReport, IoError> report = Err(IoError{});
    if (!run_build(kSig, args, kwargs, &report)) return nullptr;
    if (!report) return raise_error(report.error());
    return to_str(index::build_line(report.value()));
  });
}

// Goes through the same run_build as fn_index_build; only the last step differs, where the report
// becomes an object instead of a rendered line.
PyObject* fn_index_build_report(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"index_build_report()", kBuildNames, 1};
  return guarded([&]() -> PyObject* {
    Result<index::IndexReport, IoError> report = Err(IoError{});
    if (!run_build(kSig, args, kwargs, &report)) return nullptr;
    if (!report) return raise_error(report.error());
    return new_build_report(report.value());
  });
}

// `k` and `explain` start at the defaults that the docstring in kIndexSearch promises, so a call
// with two arguments searches with k 10 and no provenance. A default has to be changed in both
// places.
PyObject* fn_index_search(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"index_dir", "query", "k", "explain", nullptr};
  static const Signature kSig{"index_search()", kNames, 2};
  PathArg index_dir;
  std::string query;
  uint64_t k = 10;
  bool explain = false;
  if (!parse_args(kSig, args, kwargs, &index_dir, &query, &k, &explain)) return nullptr;
  return guarded([&]() -> PyObject* {
    // The lambda uses only the C++ values parsed above. Python objects and API calls must wait
    // until without_lock has returned, which is why the error and the text are converted after it.
    auto text = without_lock([&] { return search::search_index_impl(index_dir, query, k, explain); });
    if (!text) return raise_error(text.error());
    return to_str(text.value());
  });
}

// The two orderings of one search and the status of a configured encoder.
struct RankedAnswer {
  search::RankedRecords records;
  // A copy of the searcher's status, because the lambda's hold on the searcher ends before the
  // Python result is built.
  std::optional<std::string> encoder_status;
};

// Works in two stages: the lambda gathers a RankedAnswer without the lock, stopping at the first
// step that fails, and the code after it turns the three parts into Python objects and puts them
// in a dict.
PyObject* fn_index_search_ranked(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"index_dir", "query", "k", nullptr};
  static const Signature kSig{"index_search_ranked()", kNames, 2};
  PathArg index_dir;
  std::string query;
  uint64_t k = 10;
  if (!parse_args(kSig, args, kwargs, &index_dir, &query, &k)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto answer = without_lock([&]() -> Result<RankedAnswer, search::SearchError> {
      // The directory as given, so its per-index switches apply.
      PELNAR_TRY_ASSIGN(auto searcher, search::cached_searcher(index_dir));
      // The default filter, as this function takes no filter arguments. This one call yields both
      // orderings.
      PELNAR_TRY_ASSIGN(auto records, search::records_ranked(*searcher, query, k, search::SearchFilter{}));
      return RankedAnswer{std::move(records), searcher->encoder_status};
    });
    if (!answer) return raise_error(answer.error());
    const RankedAnswer& a = answer.value();
    // Each conversion is checked before the next begins, because the Python API must not be called
    // further with an error pending. The Refs made so far let go of their objects on an early
    // return.
    Ref fused = record_to_py(a.records.fused);
    if (!fused) return nullptr;
    // A missing reranking becomes None rather than a missing key, so callers can read all three
    // keys in every successful answer.
    Ref reranked = a.records.reranked ? record_to_py(*a.records.reranked) : Ref::borrow(Py_None);
    if (!reranked) return nullptr;
    Ref status = a.encoder_status ? Ref::steal(to_str(*a.encoder_status)) : Ref::borrow(Py_None);
    if (!status) return nullptr;
    Ref d = Ref::steal(PyDict_New());
    // PyDict_SetItemString takes its own reference, so the Refs still release theirs at the end of
    // the scope. If one insertion fails, the partly filled dict is dropped with `d`.
    if (!d || PyDict_SetItemString(d.get(), "fused", fused.get()) < 0 ||
        PyDict_SetItemString(d.get(), "reranked", reranked.get()) < 0 ||
        PyDict_SetItemString(d.get(), "encoderStatus", status.get()) < 0) {
      return nullptr;
    }
    return d.release();
  });
}

PyObject* fn_index_tune(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"index_dir", "queries", "k", "apply", nullptr};
  static const Signature kSig{"index_tune()", kNames, 2};
  PathArg index_dir;
  // The list is turned into C++ queries while parse_args runs, under the lock. tune_index can then
  // read `queries.value` without touching a Python object.
  Converted<std::vector<search::tune::TuneQuery>> queries{convert_tune_queries};
  uint64_t k = 10;
  bool apply = false;
  if (!parse_args(kSig, args, kwargs, &index_dir, &queries, &k, &apply)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto report = without_lock([&] { return search::tune::tune_index(index_dir, queries.value, k, apply); });
    if (!report) return raise_error(report.error());
    // A failed conversion leaves the Ref empty, and release() passes that on as the null that
    // signals an error to the interpreter.
    return tune_report_to_dict(report.value()).release();
  });
}

// Loads the index for this one call and keeps nothing, so many lookups are cheaper through an
// opened Index. An unknown id raises here, whereas Index.node returns None for it.
PyObject* fn_index_node(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"index_dir", "id", nullptr};
  static const Signature kSig{"index_node()", kNames, 2};
  PathArg index_dir;
  uint64_t id = 0;
  if (!parse_args(kSig, args, kwargs, &index_dir, &id)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto fields = without_lock([&] { return ops::node_fields(index_dir, id); });
    // The operations in `ops` report plain text, which goes to raise_failure; the typed errors of
    // the build and search calls go to raise_error.
    if (!fields) return raise_failure(fields.error());
    return new_node_info(fields.value());
  });
}

// Three arguments are required, `name` among them, even when `id` is given to narrow the choice.
PyObject* fn_index_graph(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"index_dir", "verb", "name", "path", "kind", "id", "all", "ids", nullptr};
  static const Signature kSig{"index_graph()", kNames, 3};
  PathArg index_dir;
  std::string verb;
  // The parsed arguments land directly in the target's fields, so omitted ones keep the target's
  // own defaults. The pointers passed to parse_args must follow the order of kNames.
  index::GraphTarget target;
  if (!parse_args(kSig, args, kwargs, &index_dir, &verb, &target.name, &target.path, &target.kind, &target.id,
                  &target.all, &target.ids)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    auto text = without_lock([&] { return search::graph_query_selected(index_dir, verb, target); });
    if (!text) return raise_error(text.error());
    return to_str(text.value());
  });
}

// CPython takes the part of the docstring before `--` as the function's text signature, which
// `inspect.signature` shows. It is written by hand, so names and defaults must be kept equal to
// those in the function. The same holds for the tables below.
PyMethodDef kIndexBuild = {
    "index_build", cf(fn_index_build), kArgs,
    "index_build(src, out=None)\n--\n\n"
    "Build or refresh the index of the source tree `src` (by default into `<src>/.pelnar/index`)\n"
    "and return the one-line build report."};
PyMethodDef kIndexBuildReport = {
    "index_build_report", cf(fn_index_build_report), kArgs,
    "index_build_report(src, out=None)\n--\n\n"
    "[`index_build`], returning the typed [`BuildReport`] instead of the rendered line."};
PyMethodDef kIndexSearch = {
    "index_search", cf(fn_index_search), kArgs,
    "index_search(index_dir, query, k=10, explain=False)\n--\n\n"
    "Hybrid search over a persisted index. `explain=True` appends `(id N; channel#rank …)`\n"
    "ranking provenance per line."};
PyMethodDef kIndexSearchRanked = {
    "index_search_ranked", cf(fn_index_search_ranked), kArgs,
    "index_search_ranked(index_dir, query, k=10)\n--\n\n"
    "One search, two orderings: the fused ranking and, when an encoder serves the index (per-index\n"
    "`encoder.dir` or the global enable), the reranked ordering derived from the same fusion.\n"
    "Returns `{\"fused\": [hits], \"reranked\": [hits] | None, \"encoderStatus\": str | None}`;\n"
    "`encoderStatus` states why a configured encoder is inactive."};
PyMethodDef kIndexTune = {
    "index_tune", cf(fn_index_tune), kArgs,
    "index_tune(index_dir, queries, k=10, apply=False)\n--\n\n"
    "Measure the optional ranking features on your queries and, with `apply=True`, write this\n"
    "index's switches from the verdicts. `queries` is a list of `(query, expected_substring_or_None)`\n"
    "pairs; only labelled entries score (reciprocal rank of the expected hit, both comparisons paired\n"
    "from one search each). Returns the tune report with per-feature tallies and verdicts plus\n"
    "`wroteEncoder`/`wroteBm25` describing any switch written."};
PyMethodDef kIndexNode = {
    "index_node", cf(fn_index_node), kArgs, "index_node(index_dir, id)\n--\n\nFetch one node by id."};
PyMethodDef kIndexGraph = {
    "index_graph", cf(fn_index_graph), kArgs,
    "index_graph(index_dir, verb, name, path=None, kind=None, id=None, all=False, ids=False)\n--\n\n"
    "Graph query with the shared symbol-selector contract: ambiguous names return candidate\n"
    "listings; refine with `path`/`kind`/`id`, or `all=True` to merge namesakes."};

}  // namespace

// A CPython function object keeps a pointer to its PyMethodDef instead of a copy, so the tables
// have static storage and must outlive the functions made here.
PyObject* make_index_build(PyObject* module) { return module_function(&kIndexBuild, module); }
PyObject* make_index_build_report(PyObject* module) { return module_function(&kIndexBuildReport, module); }
PyObject* make_index_search(PyObject* module) { return module_function(&kIndexSearch, module); }
PyObject* make_index_search_ranked(PyObject* module) { return module_function(&kIndexSearchRanked, module); }
PyObject* make_index_tune(PyObject* module) { return module_function(&kIndexTune, module); }
PyObject* make_index_node(PyObject* module) { return module_function(&kIndexNode, module); }
PyObject* make_index_graph(PyObject* module) { return module_function(&kIndexGraph, module); }

}  // namespace pelnar::py
