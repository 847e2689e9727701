// How a failure that comes from memory running out is told apart and
// named. Under an address-space limit memory runs out as std::bad_alloc, and
// also as a thread or a mapping the system refuses (EAGAIN, ENOMEM): the
// text says memory ran out and in which phase, not only what the C library
// calls the error.
#pragma once

#include <string>
#include <string_view>

namespace pelnar::util {

// Whether the exception being handled says memory ran out. Call it inside
// a catch block only.
bool out_of_memory_in_flight() noexcept;

// Whether an error number from the system says memory ran out.
bool out_of_memory_errno(int err) noexcept;

// "out of memory in the <phase> phase", followed by " (<detail>)" when
// `detail` is not empty.
std::string out_of_memory_text(std::string_view phase, std::string_view detail = {});

// The text of the exception being handled (inside a catch block only): the
// out-of-memory text for `phase` when it says memory ran out, else
// `otherwise`.
std::string failure_text(std::string_view phase, std::string_view otherwise);

// Whether an error text says memory ran out (the system's text for ENOMEM,
// or "out of memory") without naming the phase it ran out in, as
// out_of_memory_text does.
bool out_of_memory_without_phase(std::string_view text);

}  // namespace pelnar::util
