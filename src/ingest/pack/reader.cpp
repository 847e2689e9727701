/*
 * Opens a product pack and finds bodies by path. Opening tries the table of contents, then a scan
 * of the bucket files, then the flat pack with its index; the attempts fill the same slot table,
 * which is emptied after a failed one. A slot holds offsets, not bytes: its name lies in the
 * loaded index or a mapped store, its body in the store. The table is keyed by a 64-bit path hash,
 * and lookups compare the stored name as well, so colliding paths stay apart through an overflow
 * list.
 */
#include "ingest/pack/reader.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <oneapi/tbb/parallel_for.h>

#include "ingest/pack/format.h"
#include "kg/identity.h"
#include "util/bytes.h"
#include "util/hash.h"
#include "util/index_file.h"
#include "util/recorded_read.h"
#include "util/utf8.h"

namespace pelnar::ingest::pack {
namespace {

// Replaces the path hash when set, which lets a test force different paths onto one key. It must
// be set before a reader is opened: slots stored under another hash would not be found.
std::atomic<uint64_t (*)(std::string_view)> g_key_hook{nullptr};

std::string join(const std::string& a, std::string_view b) {
  std::string p = a;
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(b);
  return p;
}

// Entries of products.idx and toc.bin: u32 name length, name, u64 offset,
// u32 body length.
constexpr uint64_t kEntryFixed = 16;

// The bytes of products.idx or products/toc.bin up to the end of the
// entries their header counts, none when they cannot be read or the file
// is of another length (grown, cut).
std::optional<std::vector<uint8_t>> read_entries_file(const std::string& path, const util::MeasureLength& measure) {
  auto read = util::read_recorded(path, util::kIndexFileMaxBytes, measure);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

}  // namespace

// The returned callable is given the file's bytes from the start, as far as they have been read,
// and either asks for a longer prefix or reports the length. It keeps its position between calls,
// so entries already passed are not walked again; each call therefore needs the same bytes as the
// one before, or more.
util::MeasureLength idx_length() {
  struct Walk {
    uint64_t count = 0, seen = 0, pos = 0;
  };
  return [w = Walk{}](std::span<const uint8_t> b) mutable {
    if (w.pos == 0) {
      if (b.size() < kIdxHeader) return util::RecordedLength::more(kIdxHeader);
      if (std::memcmp(b.data(), kIdxMagic, 4) != 0 || util::load_le<uint32_t>(b.data() + 4) != kIdxVersion)
        return util::RecordedLength::unreadable();
      w.count = util::load_le<uint64_t>(b.data() + 16);
      w.pos = kIdxHeader;
    }
    for (; w.seen < w.count; ++w.seen) {
      // An entry takes at least 16 bytes, so that much is requested before its name length can be
      // read. For the first entry, at 24, this asks for 40 bytes; if the name turns out to be 10
      // bytes long, the entry ends at 50.
      if (b.size() - w.pos < 4) return util::RecordedLength::more(w.pos + kEntryFixed);
      const uint64_t next = w.pos + kEntryFixed + util::load_le<uint32_t>(b.data() + w.pos);
      if (next > b.size()) return util::RecordedLength::more(next);
      w.pos = next;
    }
    return util::RecordedLength::known(w.pos);
  };
}

// Works like idx_length, but the number of entries comes from the rows, one count per bucket, so
// the whole row table must be read before the walk over the entries can start.
util::MeasureLength toc_length() {
  struct Walk {
    std::vector<uint32_t> left;  // entries still to pass, per bucket
    size_t bucket = 0;
    uint64_t pos = 0;
  };
  return [w = Walk{}](std::span<const uint8_t> b) mutable {
    if (w.pos == 0) {
      if (b.size() < kTocHeader) return util::RecordedLength::more(kTocHeader);
      if (std::memcmp(b.data(), kTocMagic, 4) != 0 || util::load_le<uint32_t>(b.data() + 4) != kTocVersion)
        return util::RecordedLength::unreadable();
      const uint32_t buckets = util::load_le<uint32_t>(b.data() + 8);
      // Bounding the count here also bounds the row table that is requested next: at most 20 + 20
      // * 4096 = 81940 bytes.
      if (buckets < 1 || buckets > kMaxBuckets) return util::RecordedLength::unreadable();
      const uint64_t rows_end = kTocHeader + kTocRow * uint64_t{buckets};
      if (b.size() < rows_end) return util::RecordedLength::more(rows_end);
      w.left.resize(buckets);
      for (uint32_t i = 0; i < buckets; ++i) w.left[i] = util::load_le<uint32_t>(b.data() + kTocHeader + kTocRow * i);
      w.pos = rows_end;
    }
    for (; w.bucket < w.left.size(); ++w.bucket) {
      // The counts are used up as entries are passed, so a call that had to ask for more bytes
      // resumes within the same bucket.
      for (; w.left[w.bucket] > 0; --w.left[w.bucket]) {
        if (b.size() - w.pos < 4) return util::RecordedLength::more(w.pos + kEntryFixed);
        const uint64_t next = w.pos + kEntryFixed + util::load_le<uint32_t>(b.data() + w.pos);
        if (next > b.size()) return util::RecordedLength::more(next);
        w.pos = next;
      }
    }
    return util::RecordedLength::known(w.pos);
  };
}

namespace {

// Reads 8 bytes at `p`; callers check the length first.
bool has_magic(const uint8_t* p, const char (&magic)[4], uint32_t version) {
  return std::memcmp(p, magic, 4) == 0 && util::load_le<uint32_t>(p + 4) == version;
}

// Index and table-of-contents entries take at least 16 bytes: a count
// never reserves more than the remaining bytes could hold.
size_t capped_reservation(uint64_t count, size_t remaining) {
  // A header that claims 1000000 entries with 160 bytes left reserves room for 10.
  return static_cast<size_t>(std::min<uint64_t>(count, remaining / 16));
}

std::string_view as_text(const uint8_t* p, size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

}  // namespace

uint64_t path_key(std::string_view path) {
  if (auto hook = g_key_hook.load(std::memory_order_relaxed)) return hook(path);
  return util::xxh3_64(path);
}

namespace testing {
void set_path_key_hook(uint64_t (*hook)(std::string_view)) { g_key_hook.store(hook); }
}  // namespace testing

// A failed mapping becomes a null store, which the openers test for and store_bytes treats as
// empty.
mem::SharedStore PackReader::map_store(const std::string& path) {
  auto m = mem::map_shared(path, mem::AccessPattern::Random);
  if (!m) return nullptr;
  return std::move(m).value();
}

// A flat pack is searched by the path as given, a bucketed one by the path relative to root_, so
// bucketed_ must be settled before the first lookup.
std::string PackReader::normalise(std::string_view path) const {
  if (!bucketed_) return std::string(path);
  return kg::identity::tree_relative(path, root_);
}

// The view points into index_ or into the bucket's mapping, depending on name_source, and is good
// only while that stays in place. A range that overflows or runs past its source gives an empty
// name.
std::string_view PackReader::slot_name(const Slot& s) const {
  std::span<const uint8_t> src;
  if (s.name_source == 0) src = std::span<const uint8_t>(index_);
  else src = store_bytes(s.bucket);
  auto end = util::checked_add(s.name_offset, s.name_len);
  if (!end || *end > src.size()) return {};
  return as_text(src.data() + s.name_offset, s.name_len);
}

std::span<const uint8_t> PackReader::store_bytes(uint16_t bucket) const {
  if (bucket >= stores_.size() || !stores_[bucket]) return {};
  return stores_[bucket]->bytes();
}

// The range is checked against the mapping on each access, so a slot whose store is gone gives
// none rather than a view outside it. An empty body is still a value.
std::optional<std::span<const uint8_t>> PackReader::slot_body(const Slot& s) const {
  std::span<const uint8_t> store = store_bytes(s.bucket);
  auto end = util::checked_add(s.body_offset, s.body_len);
  if (!end || *end > store.size()) return std::nullopt;
  return store.subspan(s.body_offset, s.body_len);
}

// The map holds one slot per key and the overflow list the others, searched front to back. If a
// name was stored in both, the slot in the map answers.
const Slot* PackReader::lookup(std::string_view path) const {
  const std::string norm = normalise(path);
  const uint64_t key = path_key(norm);
  auto it = map_.find(key);
  if (it != map_.end() && slot_name(it->second) == norm) return &it->second;
  for (const auto& [k, slot] : overflow_)
    if (k == key && slot_name(slot) == norm) return &slot;
  return nullptr;
}

std::optional<std::span<const uint8_t>> PackReader::get(std::string_view path) const {
  const Slot* s = lookup(path);
  if (!s) return std::nullopt;
  return slot_body(*s);
}

std::vector<BucketSlot> PackReader::bucket_slots(uint32_t b) const {
  std::vector<BucketSlot> out;
  auto take = [&](const Slot& s) {
    if (s.bucket != b) return;
    std::string_view name = slot_name(s);
    if (!utf8::valid(name)) return;
    out.push_back({std::string(name), s.body_offset, s.body_len});
  };
  for (const auto& [k, s] : map_) take(s);
  for (const auto& [k, s] : overflow_) take(s);
  // The slots come from the map in no useful order and the overflow list adds its own, so only
  // this sort makes the result ordered by name.
  std::sort(out.begin(), out.end(), [](const BucketSlot& a, const BucketSlot& c) { return a.name < c.name; });
  return out;
}

// Gives the same lists as bucket_slots for buckets 0 to count - 1, but with a single pass over the
// slots instead of one pass per bucket. Slots of higher buckets are left out.
std::vector<std::vector<BucketSlot>> PackReader::slots_by_bucket(uint32_t count) const {
  std::vector<std::vector<BucketSlot>> out(count);
  auto take = [&](const Slot& s) {
    if (s.bucket >= count) return;
    std::string_view name = slot_name(s);
    if (!utf8::valid(name)) return;
    out[s.bucket].push_back({std::string(name), s.body_offset, s.body_len});
  };
  for (const auto& [k, s] : map_) take(s);
  for (const auto& [k, s] : overflow_) take(s);
  for (auto& v : out)
    std::sort(v.begin(), v.end(), [](const BucketSlot& a, const BucketSlot& c) { return a.name < c.name; });
  return out;
}

// The last slot inserted for a name wins: it replaces the earlier one wherever that is kept, and
// only a different name under the same key goes to the overflow list. Both names are read through
// slot_name, so index_ and the stores they lie in must be set beforehand.
void PackReader::insert_compared(uint64_t key, const Slot& slot) {
  auto it = map_.find(key);
  if (it == map_.end()) {
    map_.emplace(key, slot);
    return;
  }
  const std::string_view name = slot_name(slot);
  if (slot_name(it->second) == name) {
    it->second = slot;
    return;
  }
  for (auto& [k, s] : overflow_) {
    if (k == key && slot_name(s) == name) {
      s = slot;
      return;
    }
  }
  overflow_.emplace_back(key, slot);
}

// For entries of an index that is still being walked: index_ is not filled yet, so slot_name could
// not read their names. A key already present sends the new slot to the overflow list, even if the
// name is the same.
void PackReader::insert_blind(uint64_t key, const Slot& slot) {
  if (!map_.try_emplace(key, slot).second) overflow_.emplace_back(key, slot);
}

// Removes the slots but keeps the store. An overflow slot of another bucket stays reachable even
// when the map slot with its key goes, because lookup searches the list regardless.
void PackReader::drop_bucket(uint16_t bucket) {
  std::erase_if(map_, [&](const auto& kv) { return kv.second.bucket == bucket; });
  std::erase_if(overflow_, [&](const auto& kv) { return kv.second.bucket == bucket; });
}

// Slots and the bytes they refer to are cleared together. bucketed_ is left as it is, so callers
// that change layout reset it themselves.
void PackReader::reset_entries() {
  map_.clear();
  overflow_.clear();
  index_.clear();
  rows_.reset();
  stores_.clear();
}

// Adds the records from `start` on and stops at the first one that is cut short or malformed,
// keeping those before it. A record at 12 with a 3-byte path and a 10-byte body has its path at 16
// and its body at 23, and the next record starts at 33.
void PackReader::scan_records(const mem::SharedStore& store, uint16_t bucket, uint64_t start) {
  if (!store) return;
  const uint8_t* d = store->data();
  const uint64_t size = store->len();
  uint64_t p = start;
  // The store must be in place for names to be compared while inserting.
  if (stores_.size() <= bucket) stores_.resize(size_t{bucket} + 1);
  stores_[bucket] = store;
  // The first test keeps the subtraction from wrapping when `start` lies past the end; the 8 bytes
  // are the two length fields.
  while (p <= size && size - p >= 8) {
    const uint32_t l = util::load_le<uint32_t>(d + p);
    // No record has an empty path: zeros past the records (a file grown
    // sparse) end the scan where the records end, not at the file's end.
    if (l == 0) break;
    // Done in 64 bits and by subtraction, so a path length near the 32-bit limit cannot wrap.
    // Passing it also keeps the subtraction in the body check below from going under zero.
    if (size - p - 4 < uint64_t{l} + 4) break;
    std::string_view name = as_text(d + p + 4, l);
    if (!utf8::valid(name)) break;
    const uint32_t n = util::load_le<uint32_t>(d + p + 4 + l);
    if (size - p - 8 - l < n) break;
    Slot s;
    s.name_offset = p + 4;
    s.name_len = l;
    s.body_offset = p + 8 + l;
    s.body_len = n;
    s.bucket = bucket;
    s.name_source = 1;
    insert_compared(path_key(name), s);
    p += 8 + uint64_t{l} + n;
  }
}

// Only the header and the rows are checked here, not the entries behind them. Rows are unpadded,
// with a u32 at 0 and u64 values at 4 and 12; the first starts at byte 20 and the second at 40.
std::optional<std::vector<BucketRow>> parse_toc_rows(std::span<const uint8_t> toc) {
  if (toc.size() < kTocHeader) return std::nullopt;
  const uint8_t* t = toc.data();
  if (!has_magic(t, kTocMagic, kTocVersion)) return std::nullopt;
  const uint32_t b = util::load_le<uint32_t>(t + 8);
  if (b < 1 || b > kMaxBuckets) return std::nullopt;
  const size_t rows_end = kTocHeader + kTocRow * size_t{b};
  if (toc.size() < rows_end) return std::nullopt;
  std::vector<BucketRow> rows(b);
  for (uint32_t i = 0; i < b; ++i) {
    const uint8_t* r = t + kTocHeader + kTocRow * i;
    rows[i] = {util::load_le<uint32_t>(r), util::load_le<uint64_t>(r + 4), util::load_le<uint64_t>(r + 12)};
  }
  return rows;
}

std::optional<std::vector<BucketRow>> read_toc_rows(const std::string& path) {
  auto toc = read_entries_file(path, toc_length());
  if (!toc) return std::nullopt;
  return parse_toc_rows(*toc);
}

// All or nothing: one bad entry or one bucket file of the wrong length rejects the whole table of
// contents. A failure may leave slots in the map, so the caller has to reset the entries before
// trying anything else.
bool PackReader::open_toc() {
  const std::string pdir = join(dir_, kBucketDir);
  auto toc = read_entries_file(join(pdir, kTocFile), toc_length());
  if (!toc) return false;
  auto parsed = parse_toc_rows(*toc);
  if (!parsed) return false;
  std::vector<BucketRow> rows = std::move(*parsed);
  const uint8_t* t = toc->data();
  const uint32_t b = static_cast<uint32_t>(rows.size());
  const uint64_t total = util::load_le<uint64_t>(t + 12);
  const size_t rows_end = kTocHeader + kTocRow * size_t{b};
  std::vector<mem::SharedStore> stores(b);
  for (uint32_t i = 0; i < b; ++i) {
    const std::string f = join(pdir, bucket_file_name(i));
    struct stat st;
    // A length other than the recorded one means the offsets may not fit this file. It is checked
    // again on the mapping, since the file can change between the two calls.
    if (::stat(f.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != rows[i].file_len) return false;
    stores[i] = map_store(f);
    if (!stores[i] || stores[i]->len() != rows[i].file_len) return false;
  }
  map_.reserve(capped_reservation(total, toc->size() - rows_end));
  size_t p = rows_end;
  const size_t size = toc->size();
  for (uint32_t i = 0; i < b; ++i) {
    for (uint32_t e = 0; e < rows[i].entries; ++e) {
      if (size - p < 4) return false;
      const uint32_t l = util::load_le<uint32_t>(t + p);
      // The 12 bytes are the u64 offset and u32 body length after the name. For an entry at 60
      // with a 5-byte name they lie at 69 and 77, and the next entry starts at 81.
      if (size - p - 4 < uint64_t{l} + 12) return false;
      std::string_view name = as_text(t + p + 4, l);
      if (!utf8::valid(name)) return false;
      const uint64_t off = util::load_le<uint64_t>(t + p + 4 + l);
      const uint32_t n = util::load_le<uint32_t>(t + p + 4 + l + 8);
      auto end = util::checked_add(off, n);
      if (!end || *end > rows[i].file_len) return false;
      Slot s;
      s.name_offset = p + 4;
      s.name_len = l;
      s.body_offset = off;
      s.body_len = n;
      s.bucket = static_cast<uint16_t>(i);
      s.name_source = 0;
      insert_blind(path_key(name), s);
      p += 4 + size_t{l} + 12;
    }
  }
  // Moving the bytes in leaves the slots valid, because they hold offsets into the index and not
  // pointers. The members are set only here, once every entry has passed.
  index_ = std::move(*toc);
  stores_ = std::move(stores);
  rows_ = std::move(rows);
  bucketed_ = true;
  return true;
}

// Rebuilds the slots from the bucket files' own records, for a directory whose table of contents
// is absent or was rejected. rows_ stays unset, which is how open_verified tells this case apart.
bool PackReader::open_bucket_scan() {
  const std::string pdir = join(dir_, kBucketDir);
  DIR* d = ::opendir(pdir.c_str());
  if (!d) return false;
  std::vector<std::pair<uint32_t, std::string>> files;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // More than 5 characters leaves at least one before ".pack"; a temporary name such as
    // "7.pack.tmp" ends differently and is passed over.
    if (!utf8::valid(name) || name.size() <= 5 || name.substr(name.size() - 5) != ".pack") continue;
    auto n = parse_u32(name.substr(0, name.size() - 5));
    if (!n || *n > kMaxBuckets - 1) continue;
    files.emplace_back(*n, std::string(name));
  }
  ::closedir(d);
  // readdir returns names in no fixed order. Sorting by number and then by name makes the outcome
  // repeatable: "007.pack" comes before "7.pack", so the latter takes the place.
  std::sort(files.begin(), files.end());
  bucketed_ = true;  // names are compared in tree-relative form while scanning
  bool any = false;
  for (const auto& [n, name] : files) {
    mem::SharedStore s = map_store(join(pdir, name));
    // A file that cannot be mapped or has a wrong header is passed over, and the other buckets are
    // still served.
    if (!s || s->len() < kBucketHeader || !has_magic(s->data(), kBucketMagic, kBucketVersion)) continue;
    // Two names for one bucket (7.pack and 007.pack): the later file takes
    // the place, and the entries of the earlier one, which point into its
    // mapping, go with it.
    if (n < stores_.size() && stores_[n]) drop_bucket(static_cast<uint16_t>(n));
    scan_records(s, static_cast<uint16_t>(n), kBucketHeader);
    any = true;
  }
  if (!any) {
    reset_entries();
    bucketed_ = false;
  }
  return any;
}

// The index covers the pack up to a recorded length, and records after that are found by scanning.
// With 500 recorded and a pack of 800 bytes, the scan starts at 500; without a usable index it
// starts right after the pack header.
bool PackReader::open_flat() {
  mem::SharedStore pack = map_store(join(dir_, kPackFile));
  if (!pack || pack->len() < kPackHeader || !has_magic(pack->data(), kPackMagic, kPackVersion)) return false;
  stores_.assign(1, pack);
  uint64_t start = kPackHeader;
  auto idx = read_entries_file(join(dir_, kIdxFile), idx_length());
  bool ok = false;
  if (idx && idx->size() >= kIdxHeader && has_magic(idx->data(), kIdxMagic, kIdxVersion)) {
    const uint8_t* t = idx->data();
    const uint64_t recorded = util::load_le<uint64_t>(t + 8);
    const uint64_t count = util::load_le<uint64_t>(t + 16);
    // An index that records more bytes than the pack has describes another state of it, so it is
    // ignored and the whole pack is scanned.
    if (recorded <= pack->len()) {
      map_.reserve(capped_reservation(count, idx->size() - kIdxHeader));
      size_t p = kIdxHeader;
      const size_t size = idx->size();
      ok = true;
      for (uint64_t e = 0; e < count; ++e) {
        if (size - p < 4) { ok = false; break; }
        const uint32_t l = util::load_le<uint32_t>(t + p);
        if (size - p - 4 < uint64_t{l} + 12) { ok = false; break; }
        std::string_view name = as_text(t + p + 4, l);
        if (!utf8::valid(name)) { ok = false; break; }
        const uint64_t off = util::load_le<uint64_t>(t + p + 4 + l);
        const uint32_t n = util::load_le<uint32_t>(t + p + 4 + l + 8);
        auto end = util::checked_add(off, n);
        if (!end || *end > pack->len()) { ok = false; break; }
        Slot s;
        s.name_offset = p + 4;
        s.name_len = l;
        s.body_offset = off;
        s.body_len = n;
        s.bucket = 0;
        s.name_source = 0;
        insert_blind(path_key(name), s);
        p += 4 + size_t{l} + 12;
      }
      if (ok) {
        index_ = std::move(*idx);
        start = recorded;
      }
    }
  }
  // Slots from an index that failed part way are dropped. `start` was not moved in that case, so
  // the scan below finds the records again from the beginning.
  if (!ok) {
    map_.clear();
    overflow_.clear();
    index_.clear();
  }
  // Runs after index_ is in place because the scan compares names: a record appended later under
  // an indexed name replaces the slot in the map.
  scan_records(pack, 0, start);
  return true;
}

std::shared_ptr<const PackReader> PackReader::open_rooted(const std::string& dir, std::string_view root) {
  std::shared_ptr<PackReader> r(new PackReader());
  r->dir_ = dir;
  r->root_ = std::string(root);
  const std::string pdir = join(dir, kBucketDir);
  struct stat st;
  const bool toc_file = ::stat(join(pdir, kTocFile).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const bool products_dir = ::stat(pdir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // Either sign of a bucketed pack is enough to try it. If neither the table of contents nor the
  // scan yields a bucket, the flat pack is still tried, and null is returned only when that fails
  // too.
  if (toc_file || products_dir) {
    if (r->open_toc()) return r;
    r->reset_entries();
    r->bucketed_ = false;
    if (r->open_bucket_scan()) return r;
    r->reset_entries();
    r->bucketed_ = false;
  }
  if (r->open_flat()) return r;
  return nullptr;
}

// Compares each mapped bucket with the length and digest in its row, and so needs a pack opened
// through its table of contents; any other gives null. A damaged bucket does not fail the open:
// its slots are removed, and its paths are then reported as not found.
std::shared_ptr<const PackReader> PackReader::open_verified(const std::string& dir, std::string_view root) {
  std::shared_ptr<const PackReader> opened = open_rooted(dir, root);
  if (!opened || !opened->bucketed() || !opened->rows()) return nullptr;
  // Nothing else holds the reader yet: the check may still change it.
  auto r = std::const_pointer_cast<PackReader>(opened);
  std::vector<BucketRow>& rows = *r->rows_;
  // One byte per bucket, because the tasks write neighbouring elements at the same time; the
  // packed bits of a vector<bool> would make those writes race.
  std::vector<uint8_t> damaged(rows.size(), 0);
  tbb::parallel_for(size_t{0}, rows.size(), [&](size_t b) {
    const std::span<const uint8_t> bytes = r->store_bytes(static_cast<uint16_t>(b));
    if (bytes.size() != rows[b].file_len || util::xxh3_64(bytes.data(), bytes.size(), 0) != rows[b].digest)
      damaged[b] = 1;
  });
  // The slots are changed only after the parallel part has ended, since drop_bucket edits
  // containers shared by all buckets.
  for (size_t b = 0; b < rows.size(); ++b) {
    if (!damaged[b]) continue;
    r->drop_bucket(static_cast<uint16_t>(b));
    // A row no bucket can match: the writer never carries the file.
    rows[b] = BucketRow{UINT32_MAX, UINT64_MAX, 0};
  }
  // `opened` and `r` share one object, so the caller gets the reader with the damaged buckets
  // already removed.
  return opened;
}

}  // namespace pelnar::ingest::pack
