// A per-thread pool of runtime tree cursors. A cursor allocates its stack on
// first use; leasing a pooled cursor and resetting it onto a node keeps that
// storage, so walks and child loops allocate nothing in steady state.
#pragma once

#include <tree_sitter/api.h>

namespace pelnar::core {

class CursorLease {
 public:
  // Leases a cursor of the calling thread's pool, reset onto `node`.
  explicit CursorLease(TSNode node);
  ~CursorLease();
  CursorLease(CursorLease&& other) noexcept;
  CursorLease& operator=(CursorLease&& other) noexcept;
  CursorLease(const CursorLease&) = delete;
  CursorLease& operator=(const CursorLease&) = delete;

  TSTreeCursor* get() const { return cursor_; }
  TSTreeCursor* operator->() const { return cursor_; }

 private:
  void release();
  TSTreeCursor* cursor_ = nullptr;
};

}  // namespace pelnar::core
