// Handing freed memory back to the system.
#pragma once

namespace pelnar::util {

// Returns the allocator's free pages to the system after large frees. With
// glibc every thread that allocated keeps its own arena, whose freed pages
// no other thread reuses; elsewhere this does nothing.
void return_free_memory();

}  // namespace pelnar::util
