#include "core/cursor_pool.h"

#include <vector>

namespace pelnar::core {
namespace {

// Cursors are pooled per thread; a lease may be returned on another thread
// (a lazy iterator handed over), in which case it joins that thread's pool.
struct Pool {
  std::vector<TSTreeCursor*> free;
  ~Pool() {
    for (TSTreeCursor* c : free) {
      ts_tree_cursor_delete(c);
      delete c;
    }
  }
};

// Bounded so that a burst of nested walks does not pin memory forever.
constexpr size_t kMaxPooled = 64;

Pool& pool() {
  thread_local Pool p;
  return p;
}

}  // namespace

CursorLease::CursorLease(TSNode node) {
  Pool& p = pool();
  if (!p.free.empty()) {
    cursor_ = p.free.back();
    p.free.pop_back();
    ts_tree_cursor_reset(cursor_, node);
  } else {
    cursor_ = new TSTreeCursor(ts_tree_cursor_new(node));
  }
}

CursorLease::~CursorLease() { release(); }

CursorLease::CursorLease(CursorLease&& other) noexcept : cursor_(other.cursor_) {
  other.cursor_ = nullptr;
}

CursorLease& CursorLease::operator=(CursorLease&& other) noexcept {
  if (this != &other) {
    release();
    cursor_ = other.cursor_;
    other.cursor_ = nullptr;
  }
  return *this;
}

void CursorLease::release() {
  if (!cursor_) return;
  Pool& p = pool();
  if (p.free.size() < kMaxPooled) {
    p.free.push_back(cursor_);
  } else {
    ts_tree_cursor_delete(cursor_);
    delete cursor_;
  }
  cursor_ = nullptr;
}

}  // namespace pelnar::core
