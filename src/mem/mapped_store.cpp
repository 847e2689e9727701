/*
 * Maps index files read-only into memory and ties each mapping to one owning object that unmaps it
 * on destruction. map_shared goes through map_file, which opens the file, to map_opened, which
 * checks the size, maps and advises the kernel. A mapping outlives its descriptor, so the file
 * need not stay open.
 */
#include "mem/mapped_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "util/index_file.h"
#include "util/out_of_memory.h"

namespace pelnar::mem {

namespace {

size_t page_size() {
  static const size_t size = [] {
    // sysconf reports failure as -1, hence the fallback.
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return size;
}

}  // namespace

Result<MappedStore, IoError> MappedStore::map_file(const std::string& path, AccessPattern access) {
  PELNAR_TRY_ASSIGN(util::IndexFile file, util::open_index_file(path, util::kNoSizeBound));
  return map_opened(file, path, access);
}

Result<MappedStore, IoError> MappedStore::map_opened(const util::IndexFile& file, const std::string& path,
                                                     AccessPattern access) {
  const int fd = file.fd.get();
  const struct stat& st = file.st;
  // A negative st_size turns into a huge unsigned value and is refused here too; the second test
  // matters where size_t is narrower than 64 bits.
  if (static_cast<uint64_t>(st.st_size) > static_cast<uint64_t>(INT64_MAX) ||
      static_cast<uint64_t>(st.st_size) > SIZE_MAX) {
    return Err(IoError::invalid_data("memory map length overflows isize"));
  }
  size_t size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file maps one byte while len_ stays 0.
  size_t map_len = size == 0 ? 1 : size;
  void* p = ::mmap(nullptr, map_len, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    // Saved at once, before another call can change errno.
    const int err = errno;
    // Under an address-space limit a mapping is refused for want of room:
    // say so, and which file.
    if (util::out_of_memory_errno(err)) {
      return Err(IoError::other("out of memory: cannot map " + path + " (" + std::to_string(map_len) +
                                " bytes of address space)"));
    }
    return Err(IoError::os(err));
  }

  // The mapping starts on a page boundary; round down anyway so the advice
  // covers the whole range whatever the platform returns.
  auto addr = reinterpret_cast<uintptr_t>(p);
  // With 4096-byte pages, 0x5010 would become 0x5000 and the length grow by 0x10.
  uintptr_t aligned = addr & ~(static_cast<uintptr_t>(page_size()) - 1);
  // Advice is only a hint, so its failure is ignored.
  int advice = access == AccessPattern::Random ? MADV_RANDOM : MADV_SEQUENTIAL;
  (void)::madvise(reinterpret_cast<void*>(aligned), map_len + (addr - aligned), advice);

  MappedStore store;
  store.base_ = static_cast<const uint8_t*>(p);
  store.len_ = size;
  store.mapped_len_ = map_len;
  store.access_ = access;
  return store;
}

// Leaves the source with a null base_, so its destructor unmaps nothing.
MappedStore::MappedStore(MappedStore&& o) noexcept
    : base_(std::exchange(o.base_, nullptr)),
      len_(std::exchange(o.len_, 0)),
      mapped_len_(std::exchange(o.mapped_len_, 0)),
      access_(o.access_) {}

MappedStore& MappedStore::operator=(MappedStore&& o) noexcept {
  // Without this test, self-assignment would unmap the object's own data.
  if (this != &o) {
    unmap();
    base_ = std::exchange(o.base_, nullptr);
    len_ = std::exchange(o.len_, 0);
    mapped_len_ = std::exchange(o.mapped_len_, 0);
    access_ = o.access_;
  }
  return *this;
}

MappedStore::~MappedStore() { unmap(); }

// Uses mapped_len_, not len_, which is 0 for an empty file; a null base_ makes repeated calls
// harmless.
void MappedStore::unmap() {
  if (base_ == nullptr) return;
  auto addr = reinterpret_cast<uintptr_t>(base_);
  uintptr_t aligned = addr & ~(static_cast<uintptr_t>(page_size()) - 1);
  ::munmap(reinterpret_cast<void*>(aligned), mapped_len_ + (addr - aligned));
  base_ = nullptr;
}

Result<SharedStore, IoError> map_shared(const std::string& path, AccessPattern access) {
  auto store = MappedStore::map_file(path, access);
  if (!store) return Err(std::move(store).error());
  // The mapping is released when the last shared holder goes.
  return SharedStore(std::make_shared<const MappedStore>(std::move(store).value()));
}

}  // namespace pelnar::mem
