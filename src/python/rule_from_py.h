// Reading the rule language from Python objects: keyword arguments, a
// `config` dict, and the dicts, other mappings, dataclass instances, lists
// and scalars nested in them. Records that the rule language reads directly
// are taken straight from the objects; everything else is converted whole
// into a DocumentValue and read by the shared readers of config/.
//
// Everything here runs with the interpreter lock held.
#pragma once

#include <cstdint>
#include <string>

#include "rules/reader/document_value.h"
#include "rules/reader/serializable_rule.h"
#include "python/py_ref.h"
#include "util/result.h"

namespace pelnar::py {

struct RuleReadFailure {
  enum class Kind : uint8_t {
    Raised,  // a Python exception is set: raised by the objects read, or by the interpreter
    Type,    // the converter's own texts, raised as TypeError
    Reader,  // a reading error of the rule language, raised as Exception itself
  };
  Kind kind = Kind::Raised;
  std::string text;

  const std::string& message() const { return text; }
};

template <class T>
using PyReadResult = Result<T, RuleReadFailure>;

// A rule from a dict, other mapping or dataclass instance (read directly).
PyReadResult<rules::SerializableRule> rule_from_py(PyObject* obj);

// A rule core from the `config` object; keys other than its four are skipped.
PyReadResult<rules::SerializableRuleCore> rule_core_from_py(PyObject* obj);

// Any supported object converted whole.
PyReadResult<rules::DocumentValue> document_from_py(PyObject* obj);

// Sets the Python exception that reports `failure` (for Kind::Raised it is
// already set).
void raise_read_failure(const RuleReadFailure& failure);

}  // namespace pelnar::py
