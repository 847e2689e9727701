// A tune report as the Python dict that `index_tune` and `tune` return.
#pragma once

#include "python/py_ref.h"
#include "search/tune_report.h"

namespace pelnar::py {

// A new dict with the keys "labelled", "encoderPresent", "reranker",
// "bm25", "dense", "densePresent", "wroteEncoder", "wroteBm25",
// "wroteDense" in this order; each tally a nested dict with "queries",
// "meanOff", "meanOn", "wins", "losses", "verdict"; absent values None.
// Call with the interpreter lock held. On failure: an empty Ref with the
// Python error set, and nothing created left behind.
Ref tune_report_to_dict(const search::TuneReport& report);

}  // namespace pelnar::py
