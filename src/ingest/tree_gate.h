// TreeGate: the bound on the parse trees the stream's workers hold at once.
//
// The byte budget counts a file's source bytes, but while a worker parses
// and extracts a file it holds the file's tree: the runtime's subtrees,
// some 30 to 60 bytes per source byte (the node table's rows add at most
// 10 MB, see NodeTable::kMaxRows). On a tree of ordinary files that is a
// few megabytes per worker; on one with large generated files (parsers,
// amalgamations, bundles) every worker would hold a tree of a gigabyte or
// more, and the build's memory would grow with its thread count. So a
// worker takes a lease on the gate before it parses a file and gives it
// back once the file's tree is gone.
//
// A file's estimate is kTreeBytesPerSourceByte times its size. A file whose
// estimate is at most the per-worker share (capacity / workers) passes at
// once: the workers' small files together stay within the capacity. A
// larger file charges its estimate, clamped to the capacity, against the
// capacity and waits until it fits, in the order the large files asked, so
// a large file is never overtaken for good by smaller ones; a file whose
// estimate reaches the capacity parses while no other large file does.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pelnar::ingest {

class TreeGate {
 public:
  // Bytes of runtime subtrees a parse may hold per source byte, with room
  // to spare over what the grammars make.
  static constexpr uint64_t kTreeBytesPerSourceByte = 64;

  // The capacity that goes with a stream byte budget: four times the
  // budget. At the default budget of 24 MiB per processor, a worker's share
  // is then 96 MiB of tree, about 1.5 MiB of source, above every file of an
  // ordinary tree.
  static constexpr uint64_t kCapacityPerBudgetByte = 4;
  static uint64_t capacity_for(uint64_t budget_bytes);

  // A gate of `capacity` bytes of estimated tree (at least 1) shared by
  // `workers` workers (at least 1).
  TreeGate(uint64_t capacity, uint64_t workers);
  TreeGate(const TreeGate&) = delete;
  TreeGate& operator=(const TreeGate&) = delete;

  // What one file charged; given back when it goes.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : gate_(other.gate_), cost_(other.cost_) { other.gate_ = nullptr; }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { reset(); }
    // Gives the charge back now.
    void reset();
    // The bytes charged (0 for a file that passed freely).
    uint64_t cost() const { return gate_ ? cost_ : 0; }

   private:
    friend class TreeGate;
    Lease(TreeGate* gate, uint64_t cost) : gate_(gate), cost_(cost) {}
    TreeGate* gate_ = nullptr;
    uint64_t cost_ = 0;
  };

  // Waits until a file of `source_bytes` may be parsed and answers its
  // lease.
  Lease enter(uint64_t source_bytes);

  uint64_t capacity() const { return capacity_; }
  // The most estimated tree the gate ever had out at once.
  uint64_t peak() const;
  // Large files waiting in line now.
  uint64_t waiting() const;

 private:
  void give_back(uint64_t cost);

  mutable std::mutex mu_;
  std::condition_variable wakeup_;
  uint64_t capacity_;
  uint64_t share_;              // the most a file may estimate and pass freely
  uint64_t in_use_ = 0;         // charged by large files now
  uint64_t next_ticket_ = 0;    // the next large file's place in line
  uint64_t serving_ = 0;        // the place in line that may charge next
  uint64_t peak_ = 0;
};

}  // namespace pelnar::ingest
