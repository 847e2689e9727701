/*
 * Decides whether a failure means memory ran out and words the message for it. One private helper
 * rethrows the exception being handled and sorts it by type, then by error code or by the end of
 * its message; the yes-or-no query and the message builder both rest on it. The last function
 * works on finished text instead, and depends on the exact wording composed here.
 */
#include "util/out_of_memory.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

namespace pelnar::util {

bool out_of_memory_errno(int err) noexcept { return err == ENOMEM || err == EAGAIN; }

namespace {
// The exception's own text when it says memory ran out, and whether it did.
bool out_of_memory_detail(std::string* detail) noexcept {
  try {
    // With no exception being handled, a bare rethrow calls std::terminate, which no catch below
    // can stop.
    throw;
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::system_error& e) {
    const std::error_category& cat = e.code().category();
    // The number counts only in these two categories, since another category may use the same
    // value for something else.
    if ((cat != std::generic_category() && cat != std::system_category()) || !out_of_memory_errno(e.code().value()))
      return false;
    // Copying the text may itself run out of memory; the answer stands without the detail, and
    // nothing escapes this noexcept function.
    try {
      if (detail) *detail = e.what();
    } catch (...) {
    }
    return true;
  } catch (const std::exception& e) {
    // Some libraries report a refused thread in a text of their own that
    // ends with the system's: "pthread_create has failed: Resource
    // temporarily unavailable".
    const std::string_view what = e.what();
    for (const int err : {EAGAIN, ENOMEM}) {
      // strerror may reuse its buffer, so this view is finished with before the next call.
      const std::string_view reason = std::strerror(err);
      if (what.size() > reason.size() && what.substr(what.size() - reason.size()) == reason) {
        try {
          if (detail) *detail = what;
        } catch (...) {
        }
        return true;
      }
    }
    return false;
  } catch (...) {
    return false;
  }
}
}  // namespace

bool out_of_memory_in_flight() noexcept { return out_of_memory_detail(nullptr); }

std::string out_of_memory_text(std::string_view phase, std::string_view detail) {
  std::string text = "out of memory in the ";
  text.append(phase);
  text += " phase";
  if (!detail.empty()) {
    text += " (";
    text.append(detail);
    text += ")";
  }
  return text;
}

std::string failure_text(std::string_view phase, std::string_view otherwise) {
  std::string detail;
  if (out_of_memory_detail(&detail)) return out_of_memory_text(phase, detail);
  return std::string(otherwise);
}

bool out_of_memory_without_phase(std::string_view text) {
  // Must match the opening that out_of_memory_text writes, or a text that already names its phase
  // would be taken for one that does not.
  if (text.find("out of memory in the ") != std::string_view::npos) return false;
  return text.find("out of memory") != std::string_view::npos ||
         text.find(std::strerror(ENOMEM)) != std::string_view::npos;
}

}  // namespace pelnar::util
