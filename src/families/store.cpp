/*
 * Stores a family as a directory of numbered slab files plus a table of contents holding each
 * slab's row count, length and hash. Both publish functions load the prior generation's table,
 * then per bucket either keep, hard-link or write the slab, and write the new table last, once
 * every slab has succeeded. publish_family takes rows computed beforehand and fetches bytes on
 * demand; publish_family_built gets row and bytes together from a build callback and recycles the
 * byte buffers through a pool that slab_block and return_slab_block reach by a thread-local
 * pointer. FamilySpec supplies the magics, version and widths that set the formats apart.
 */
#include "families/store.h"

#include <tbb/parallel_for.h>

#include <dirent.h>

#include <charconv>
#include <utility>

#include "families/bucket_pipeline.h"
#include "families/file_io.h"
#include "util/bytes.h"
#include "util/index_file.h"
#include "util/recorded_read.h"
#include "util/channel.h"
#include "util/utf8.h"

namespace pelnar::families {

using util::checked_add;
using util::checked_mul;
using util::load_le;
using util::store_le;

// Pads to four digits: bucket 7 with ".bin" gives "0007.bin", while 12345 keeps its five.
std::string slab_file_name(uint32_t bucket, std::string_view ext) {
  std::string digits = std::to_string(bucket);
  std::string name;
  if (digits.size() < 4) name.assign(4 - digits.size(), '0');
  name += digits;
  name += ext;
  return name;
}

std::string family_path(const std::string& gen_dir, const FamilySpec& spec) {
  return gen_dir + "/" + std::string(spec.dir);
}

std::string slab_path(const std::string& gen_dir, const FamilySpec& spec, uint32_t bucket) {
  return family_path(gen_dir, spec) + "/" + slab_file_name(bucket, spec.ext);
}

std::string toc_path(const std::string& gen_dir, const FamilySpec& spec) {
  return family_path(gen_dir, spec) + "/toc.bin";
}

std::optional<std::vector<TocRow>> parse_toc(const FamilySpec& spec,
                                             std::span<const uint8_t> b) {
  if (b.size() < kTocHeaderLen) return std::nullopt;
  if (load_le<uint32_t>(b.data()) != spec.toc_magic) return std::nullopt;
  if (load_le<uint32_t>(b.data() + 4) != spec.version) return std::nullopt;
  const uint32_t n = load_le<uint32_t>(b.data() + 8);
  const uint64_t total = load_le<uint64_t>(b.data() + 12);
  const uint64_t row_len = 8 * uint64_t{spec.toc_row_words};
  auto body = checked_mul(row_len, n);
  auto need = body ? checked_add(kTocHeaderLen, *body) : std::nullopt;
  // Tested before the vector is sized, so a corrupt count cannot ask for more rows than the bytes
  // hold. Three words and 2 rows need 20 + 2 * 24 = 68 bytes; extra bytes at the end are accepted.
  if (!need || b.size() < *need) return std::nullopt;
  std::vector<TocRow> rows(n);
  uint64_t sum = 0;
  const uint8_t* p = b.data() + kTocHeaderLen;
  for (uint32_t i = 0; i < n; ++i, p += row_len) {
    TocRow& r = rows[i];
    r.rows = load_le<uint64_t>(p);
    if (spec.toc_row_words == 4) {
      r.members = load_le<uint64_t>(p + 8);
      r.bytes = load_le<uint64_t>(p + 16);
      r.hash = load_le<uint64_t>(p + 24);
    } else {
      r.bytes = load_le<uint64_t>(p + 8);
      r.hash = load_le<uint64_t>(p + 16);
    }
    // A sum that wrapped could agree with the header's total by chance.
    auto s = checked_add(sum, r.rows);
    if (!s) return std::nullopt;
    sum = *s;
  }
  if (sum != total) return std::nullopt;
  return rows;
}

Result<std::vector<TocRow>, std::string> read_toc(const FamilySpec& spec, const std::string& path) {
  // The header's bucket count sets the length: 20 bytes and its rows.
  auto bytes = util::read_recorded(path, kTocMaxBytes, [&spec](std::span<const uint8_t> b) {
    if (b.size() < kTocHeaderLen) return util::RecordedLength::more(kTocHeaderLen);
    // Magic and version come first, as the count at offset 8 has a meaning only in a matching
    // format.
    if (load_le<uint32_t>(b.data()) != spec.toc_magic || load_le<uint32_t>(b.data() + 4) != spec.version)
      return util::RecordedLength::unreadable();
    return util::RecordedLength::known(kTocHeaderLen +
                                       8 * uint64_t{spec.toc_row_words} * load_le<uint32_t>(b.data() + 8));
  });
  if (!bytes) return Err(util::error_at(path, bytes.error()));
  auto rows = parse_toc(spec, *bytes);
  if (!rows) return Err(path + ": unreadable table of contents");
  return std::move(*rows);
}

std::optional<std::vector<TocRow>> load_toc(const FamilySpec& spec, const std::string& path) {
  auto rows = read_toc(spec, path);
  if (!rows) return std::nullopt;
  return std::move(rows).value();
}

std::vector<uint8_t> encode_toc(const FamilySpec& spec, std::span<const TocRow> rows) {
  const size_t row_len = 8 * size_t{spec.toc_row_words};
  std::vector<uint8_t> out(kTocHeaderLen + row_len * rows.size());
  uint64_t total = 0;
  for (const TocRow& r : rows) total += r.rows;
  store_le<uint32_t>(out.data(), spec.toc_magic);
  store_le<uint32_t>(out.data() + 4, spec.version);
  store_le<uint32_t>(out.data() + 8, static_cast<uint32_t>(rows.size()));
  store_le<uint64_t>(out.data() + 12, total);
  uint8_t* p = out.data() + kTocHeaderLen;
  for (const TocRow& r : rows) {
    store_le<uint64_t>(p, r.rows);
    // Must mirror parse_toc: with a row of other than four words the member count is left out and
    // the later fields move up.
    if (spec.toc_row_words == 4) {
      store_le<uint64_t>(p + 8, r.members);
      store_le<uint64_t>(p + 16, r.bytes);
      store_le<uint64_t>(p + 24, r.hash);
    } else {
      store_le<uint64_t>(p + 8, r.bytes);
      store_le<uint64_t>(p + 16, r.hash);
    }
    p += row_len;
  }
  return out;
}

void put_slab_header(const FamilySpec& spec, uint8_t* out, uint32_t bucket, uint64_t rows,
                     uint64_t members) {
  store_le<uint32_t>(out, spec.slab_magic);
  store_le<uint32_t>(out + 4, spec.version);
  store_le<uint32_t>(out + 8, bucket);
  store_le<uint64_t>(out + 12, rows);
  // A 20-byte header ends after the row count, so writing members there would spill into the first
  // row.
  if (spec.slab_header_len >= 28) store_le<uint64_t>(out + 20, members);
}

std::optional<uint64_t> slab_header_rows(const FamilySpec& spec, std::span<const uint8_t> bytes,
                                         uint32_t bucket) {
  const uint8_t* p = bytes.data();
  // The fixed 20 covers the loads below even if the family declares a shorter header.
  if (bytes.size() < spec.slab_header_len || bytes.size() < 20 || load_le<uint32_t>(p) != spec.slab_magic ||
      load_le<uint32_t>(p + 4) != spec.version || load_le<uint32_t>(p + 8) != bucket) {
    return std::nullopt;
  }
  return load_le<uint64_t>(p + 12);
}

bool is_member(const FamilySpec& spec, std::string_view name) {
  // The length test comes first so that indexing the separator stays in bounds and something
  // follows it.
  if (name.size() <= spec.dir.size() + 1 || !name.starts_with(spec.dir) ||
      name[spec.dir.size()] != '/') {
    return false;
  }
  std::string_view rest = name.substr(spec.dir.size() + 1);
  if (rest == "toc.bin") return true;
  if (!rest.ends_with(spec.ext)) return false;
  std::string_view digits = rest.substr(0, rest.size() - spec.ext.size());
  // Leading zeros are not demanded, so "7" passes as well as "0007".
  if (digits.empty() || digits.size() > 5) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The result tells whether the directory was there already, which save_sigs uses to decide if
// carried slabs may stay in place.
Result<bool, IoError> ensure_family_dir(const std::string& gen_dir, const FamilySpec& spec) {
  const std::string dir = family_path(gen_dir, spec);
  if (is_directory(dir)) return true;
  PELNAR_TRY(create_dirs(dir));
  return false;
}

Result<Unit, IoError> write_toc(const FamilySpec& spec, const std::string& gen_dir,
                                std::span<const TocRow> rows) {
  const std::vector<uint8_t> bytes = encode_toc(spec, rows);
  return write_via_tmp(toc_path(gen_dir, spec), bytes);
}

namespace {

// The blocks of the slabs a publish_family_built has written, kept for
// the slabs it builds next.
using BlockPool = util::Spares<std::vector<uint8_t>>;

// Keeps `block` emptied (its capacity kept) for the next slab; one that
// never held anything is not worth keeping.
void give_block(BlockPool& pool, std::vector<uint8_t>&& block) {
  if (block.capacity() == 0) return;
  block.clear();
  pool.give(std::move(block));  // freed when the pool holds all it keeps
}

// The pool of the build running on this thread, if any.
thread_local BlockPool* building_with = nullptr;

// Sets the thread's pool for a scope and puts back the earlier one on exit, so nested scopes and
// early returns leave the pointer right.
struct BuildingWith {
  BlockPool* before;
  explicit BuildingWith(BlockPool* pool) : before(std::exchange(building_with, pool)) {}
  ~BuildingWith() { building_with = before; }
  BuildingWith(const BuildingWith&) = delete;
  BuildingWith& operator=(const BuildingWith&) = delete;
};

// The prior generation's TOC when it may carry buckets (it loads and has
// `buckets` rows).
std::optional<std::vector<TocRow>> carrying_prior(const FamilySpec& spec, const PublishOptions& options,
                                                  size_t buckets) {
  std::optional<std::vector<TocRow>> prior;
  if (options.prior_dir != nullptr) {
    prior = load_toc(spec, toc_path(*options.prior_dir, spec));
    // Rows are compared by index, so a different bucket count rules out all carrying.
    if (prior && prior->size() != buckets) prior.reset();
  }
  return prior;
}

// Carries bucket `b` from the prior generation when its row is unchanged,
// else writes `bytes()`.
template <class Bytes>
Result<Unit, IoError> publish_slab(const FamilySpec& spec, const std::string& gen_dir, uint32_t b,
                                   const TocRow& row, const std::optional<std::vector<TocRow>>& prior,
                                   const PublishOptions& options, Bytes&& bytes, SaveStats& stats) {
  const std::string path = slab_path(gen_dir, spec, b);
  // The table rows stand in for the slab contents; the bytes themselves are not compared.
  if (prior && (*prior)[b] == row) {
    // The file already at the path is taken to be the unchanged one; it is not opened here.
    if (options.leave_carried_in_place) {
      ++stats.kept;
      return Unit{};
    }
    const std::string from = slab_path(*options.prior_dir, spec, b);
    // Must precede the removal: if both names are the same file, removing the target would destroy
    // the source.
    if (same_path(from, path)) {
      ++stats.kept;
      return Unit{};
    }
    // A hard link cannot be made over an existing name.
    remove_quietly(path);
    if (hard_link(from, path)) {
      ++stats.linked;
      return Unit{};
    }
    // The link failed (another file system, no permission): the same
    // bytes are written instead.
  }
  // decltype(auto) keeps a reference when the callable returns one, so a built slab is not copied;
  // a returned vector is held by value.
  decltype(auto) slab = bytes();
  PELNAR_TRY(write_via_tmp(path, slab));
  ++stats.written;
  stats.bytes_written += slab.size();
  return Unit{};
}

Result<SaveStats, IoError> finish_publish(const FamilySpec& spec, const std::string& gen_dir,
                                          std::span<const TocRow> rows, const PublishOptions& options,
                                          SaveStats stats) {
  // Comes after the slabs, and the sweep after it, so files are dropped only once the new table
  // has been written.
  PELNAR_TRY(write_toc(spec, gen_dir, rows));
  stats.bytes_written += kTocHeaderLen + 8 * uint64_t{spec.toc_row_words} * rows.size();
  if (options.sweep) sweep_family(spec, gen_dir, rows.size());
  return stats;
}

}  // namespace

Result<SaveStats, IoError> publish_family(const FamilySpec& spec, const std::string& gen_dir,
                                          std::span<const TocRow> rows, const SlabBytesFn& bytes,
                                          const PublishOptions& options) {
  const std::optional<std::vector<TocRow>> prior = carrying_prior(spec, options, rows.size());
  SaveStats stats;
  for (uint32_t b = 0; b < rows.size(); ++b)
    PELNAR_TRY(publish_slab(spec, gen_dir, b, rows[b], prior, options, [&] { return bytes(b); }, stats));
  return finish_publish(spec, gen_dir, rows, options, stats);
}

Result<SaveStats, IoError> publish_family_built(const FamilySpec& spec, const std::string& gen_dir,
                                                uint32_t bucket_count, const SlabBuildFn& build,
                                                const PublishOptions& options, uint32_t window) {
  const std::optional<std::vector<TocRow>> prior = carrying_prior(spec, options, bucket_count);
  std::vector<TocRow> rows(bucket_count);
  // One slot per bucket, like rows: a task touches only its own index, so counting needs no lock.
  std::vector<SaveStats> done(bucket_count);
  // Each slab is written by the task that built it; nothing is left for
  // the ordered step.
  BlockPool blocks(window);
  std::optional<IoError> failure = for_buckets_in_order<Unit>(
      bucket_count, window,
      [&](uint32_t b) -> Result<Unit, IoError> {
        auto made = [&] {
          // The scope ends before publishing, so the pool is visible to build() and the slab_block
          // calls it makes on this thread, not to the write.
          BuildingWith using_blocks(&blocks);
          return build(b);
        }();
        PELNAR_TRY_ASSIGN(BuiltBucket built, std::move(made));
        rows[b] = built.toc;
        auto published = publish_slab(spec, gen_dir, b, rows[b], prior, options,
                                      [&]() -> const std::vector<uint8_t>& { return built.bytes; }, done[b]);
        // Precedes the error check so that the buffer returns to the pool even when publishing
        // failed.
        give_block(blocks, std::move(built.bytes));
        PELNAR_TRY(std::move(published));
        // Called only for slabs really written, not for kept or linked ones. The pool is set again
        // so the callback can use slab_block and return_slab_block.
        if (options.written && done[b].written != 0) {
          BuildingWith using_blocks(&blocks);
          options.written(b, rows[b]);
        }
        return Unit{};
      },
      [](uint32_t, Unit) {});
  if (failure) return Err(std::move(*failure));
  SaveStats stats;
  for (const SaveStats& s : done) stats += s;
  return finish_publish(spec, gen_dir, rows, options, stats);
}

std::vector<uint8_t> slab_block() {
  // Outside a build, or with the pool empty, the caller gets a fresh empty vector; a recycled one
  // is empty too but has capacity.
  if (building_with == nullptr) return {};
  return building_with->take().value_or(std::vector<uint8_t>{});
}

void return_slab_block(std::vector<uint8_t>&& block) {
  if (building_with != nullptr) give_block(*building_with, std::move(block));
}

void sweep_family(const FamilySpec& spec, const std::string& gen_dir, uint64_t bucket_count) {
  const std::string dir = family_path(gen_dir, spec);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Names are gathered first and removed after closedir, so this loop does not change the
  // directory while reading it.
  std::vector<std::string> doomed;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() <= 3 || !utf8::valid(name)) continue;
    if (name.ends_with(".tmp")) {
      doomed.emplace_back(name);
      continue;
    }
    if (!name.ends_with(spec.ext)) continue;
    std::string_view stem = name.substr(0, name.size() - spec.ext.size());
    uint32_t number = 0;
    auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), number);
    // The whole stem must be a number that fits 32 bits: "toc" fails here, which keeps toc.bin.
    // With a bucket count of 3, 0002 stays and 0003 goes.
    if (stem.empty() || ec != std::errc() || end != stem.data() + stem.size()) continue;
    if (number >= bucket_count) doomed.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : doomed) remove_quietly(dir + "/" + name);
}

}  // namespace pelnar::families
