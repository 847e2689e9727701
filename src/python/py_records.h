// Answer records as Python objects, the direct form: one dict per record
// with its keys in declared order, a span as a tuple, non-finite scores
// kept as floats. A record that cannot be converted (text that is not
// UTF-8) raises RuntimeError "serialize record: {}" with the converter's
// message. Call with the interpreter lock held.
#pragma once

#include <vector>

#include "index/records.h"
#include "python/py_ref.h"

namespace pelnar::py {

template <class R>
Ref record_to_py(const R& record);
template <class R>
Ref record_to_py(const std::vector<R>& records);

// {"outcome": ..., "records": [...]} of a selector answer; Failed raises
// RuntimeError with its text.
template <class Hit>
Ref answer_to_py(const index::records::SelectorAnswerOf<Hit>& answer);

}  // namespace pelnar::py
