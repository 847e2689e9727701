// The marks a reach list (what a bare call's implicit receiver reaches,
// which the walk writes and the resolver reads) may lead a name with: an
// outer receiver (a type around the caller's, or a companion object),
// whose members come after those of every base listed before it; an outer
// type of which only the types it declares are reached (a Kotlin nested
// class holds no instance of the class around it, whose nested classes it
// still names); a module the type prepends (Ruby), whose methods come
// before the type's own.
#pragma once

namespace pelnar::references {

inline constexpr char kOuterMark = '\x1c';
inline constexpr char kTypesOnlyMark = '\x1d';
inline constexpr char kPrependedMark = '\x1b';

}  // namespace pelnar::references
