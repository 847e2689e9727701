#include "search/searcher.h"

#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "ann/learned/embedder.h"
#include "models/home.h"
#include "index/side_lengths.h"
#include "models/side_files.h"
#include "models/tier_record.h"
#include "kg/index_dir.h"
#include "kgstore/kgstore.h"
#include "util/bytes.h"
#include "util/hash.h"
#include "util/unicode.h"

namespace pelnar::search {
namespace {

std::string join(const std::string& dir, const char* name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// At most `limit` bytes of `path`; none when it cannot be opened or read.
std::optional<std::vector<uint8_t>> read_head(const std::string& path, size_t limit) {
  auto head = util::read_index_head(path, limit);
  if (!head) return std::nullopt;
  return std::move(head).value();
}

// The encoder of the selection for `dir`, or why a selected one is
// inactive; neither when nothing is selected or the index says "off".
struct OpenedEncoder {
  std::unique_ptr<encoder::CodeEncoder> encoder;
  std::optional<std::string> status;
};
OpenedEncoder open_encoder(const std::string& dir) {
  const models::EncoderSelection local = models::encoder_selection(dir);
  std::string model_dir;
  switch (local.kind) {
    case models::EncoderSelection::Kind::Off:
      return {};
    case models::EncoderSelection::Kind::Dir:
      model_dir = local.dir;
      break;
    case models::EncoderSelection::Kind::Unset: {
      auto global = models::global_encoder_selection();
      if (!global) return {};
      model_dir = *global;
      break;
    }
  }
  auto disabled = [&](const std::string& why) {
    return OpenedEncoder{nullptr, "encoder disabled: " + why + " (" + model_dir + ")"};
  };
  // Whatever the model's files make the open throw (a size past any
  // allocation, a malformed file the parser rejects late) only disables
  // the encoder; the searcher still opens.
  try {
    auto opened = encoder::CodeEncoder::open(model_dir);
    if (opened) return {std::move(opened).value(), std::nullopt};
    return disabled(opened.error());
  } catch (const std::bad_alloc&) {
    return disabled("out of memory");
  } catch (const std::exception& e) {
    return disabled(e.what());
  } catch (...) {
    return disabled("unknown error");
  }
}

// The static embedder and the nearest-neighbour index, each check stopping
// at the first that fails and leaving the lexical embedder without an index.
void open_ann(Searcher& s, uint64_t stamp) {
  const std::string& gen = s.generation_dir;
  auto ann_stamp = open_steps::read_ann_stamp(join(gen, "ann.stamp"));
  if (!ann_stamp || *ann_stamp != stamp) return;
  const auto& record = s.tier_record;
  if (!record) return;
  const std::string ann_path = join(gen, "ann.bin");
  auto header = ann::AnnIndex::peek_header(ann_path);
  if (!header || header->second != stamp || header->first != record->dim) return;
  if (record->tier == "lexical") {
    if (!(ann::LexicalEmbedder{kLexicalDim}.provenance() == record->provenance())) return;
    auto loaded = ann::AnnIndex::load(ann_path);
    if (loaded) s.ann = std::move(loaded).value();
    return;
  }
  if (record->tier != "learned" || !record->learned) return;
  auto opened = ann::LearnedStaticEmbedder::open_mapped(join(gen, "ann.model.bin"));
  if (!opened) return;
  auto [embedder, checksum] = std::move(opened).value();
  if (!record->weights_hash || *record->weights_hash != checksum) return;
  if (embedder.dim() != header->first) return;
  if (!(embedder.provenance() == record->provenance())) return;
  auto loaded = ann::AnnIndex::load(ann_path);
  if (!loaded) return;
  s.ann = std::move(loaded).value();
  s.embedder = models::ActiveEmbedder::learned(
      std::make_shared<const ann::LearnedStaticEmbedder>(std::move(embedder)));
}

}  // namespace

namespace open_steps {

uint64_t generation_stamp(const kg::Kg& graph) {
  util::Xxh3Stream h(0);
  for (const segment::Segment& seg : graph.segments()) {
    auto bytes = seg.bytes();
    h.update(bytes.data(), bytes.size());
  }
  return h.digest();
}

std::optional<uint64_t> read_ann_stamp(const std::string& path) {
  auto bytes = read_head(path, 9);
  if (!bytes || bytes->size() != 8) return std::nullopt;
  return util::load_le<uint64_t>(bytes->data());
}

uint64_t calibration_from(const std::optional<std::vector<uint8_t>>& image, uint64_t stamp,
                          uint64_t node_count) {
  if (!image || image->size() != 32) return node_count;
  const uint8_t* p = image->data();
  if (std::memcmp(p, "PCAL", 4) != 0 || util::load_le<uint32_t>(p + 4) != 1 ||
      util::load_le<uint64_t>(p + 8) != stamp ||
      util::load_le<uint64_t>(p + 24) != util::xxh3_64(p, 24, 0))
    return node_count;
  const uint64_t v = util::load_le<uint64_t>(p + 16);
  if (v == 0) return 1;
  return std::min(v, std::max<uint64_t>(node_count, 1));
}

bool dense_switch_on(const std::optional<std::string>& text) {
  return !(text && util::trim_white_space(*text) == "off");
}

}  // namespace open_steps

const std::string& Searcher::embedding_root() const {
  std::call_once(root_once_, [this] { root_ = models::embedding_root(graph); });
  return root_;
}

const NodeVectors* Searcher::node_vectors() const {
  std::call_once(vectors_once_, [this] {
    const uint64_t n = graph.node_count(), dim = embedder.dim();
    if (dim == 0 || n > cache_limit / 4 / dim) return;
    const std::string& root = embedding_root();
    try {
      NodeVectors v;
      v.dim = dim;
      v.rows.assign(static_cast<size_t>(n * dim), 0.0f);
      v.scanned.assign(static_cast<size_t>(n), 0);
      // Isolated, so a thread waiting here never picks up another query
      // that would wait on this same build.
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 256), [&](const tbb::blocked_range<uint64_t>& r) {
          for (uint64_t id = r.begin(); id < r.end(); ++id) {
            auto node = graph.node(id);
            v.scanned[static_cast<size_t>(id)] = node && node->kind != kg::SymbolKind::Import;
            models::embed_node_into(graph, embedder, id,
                                   std::span<float>(v.rows.data() + id * dim, static_cast<size_t>(dim)), root);
          }
        });
      });
      vectors_ = std::move(v);
    } catch (const std::bad_alloc&) {
      // Queries keep embedding on the fly.
    }
    vectors_done_ = true;
  });
  return vectors_ ? &*vectors_ : nullptr;
}

const index::postings::NameTerms* Searcher::name_terms() const {
  std::call_once(names_once_, [this] {
    // About a name's worth of tokens, offsets, vocabulary, length and hash
    // per node.
    constexpr uint64_t kPerNode = 96;
    if (graph.node_count() > cache_limit / kPerNode) return;
    try {
      tbb::this_task_arena::isolate([&] { names_ = index::postings::NameTerms::of(graph); });
    } catch (const std::bad_alloc&) {
      // Queries keep tokenizing names on the fly.
    }
    names_done_ = true;
  });
  return names_ ? &*names_ : nullptr;
}

const LexicalRows* Searcher::lexical_rows() const {
  std::call_once(rows_once_, [this] {
    const auto* lex = std::get_if<ann::LexicalEmbedder>(&embedder.which);
    if (lex && cache_limit > 0) {
      const std::string& root = embedding_root();
      try {
        tbb::this_task_arena::isolate([&] { rows_ = LexicalRows::build(graph, lex->dim, root, cache_limit); });
      } catch (const std::bad_alloc&) {
        // Queries keep embedding on the fly.
      }
    }
    rows_done_ = true;
  });
  return rows_ ? &*rows_ : nullptr;
}

uint64_t Searcher::cache_bytes() const {
  uint64_t b = 0;
  if (vectors_done_ && vectors_) b += vectors_->rows.capacity() * sizeof(float) + vectors_->scanned.capacity();
  if (names_done_ && names_) b += names_->bytes();
  if (rows_done_ && rows_) b += rows_->bytes();
  {
    std::lock_guard lock(encoder_cache_mutex);
    for (const auto& [id, v] : encoder_cache.vectors) b += sizeof(id) + v.capacity() * sizeof(float) + 32;
    b += encoder_cache.order.size() * sizeof(uint64_t);
  }
  return b;
}

Result<std::shared_ptr<Searcher>, SearchError> Searcher::open(const std::string& dir) {
  // Nothing thrown below (allocation failures included) leaves the open.
  try {
    return open_unguarded(dir);
  } catch (const std::bad_alloc&) {
    return Err(SearchError{"searcher open: out of memory"});
  } catch (const std::exception& e) {
    return Err(SearchError{std::string("searcher open failed: ") + e.what()});
  }
}

Result<std::shared_ptr<Searcher>, SearchError> Searcher::open_unguarded(const std::string& dir) {
  const std::string generation = kg::resolve_index_dir(dir);
  auto loaded = kgstore::load(generation);
  if (!loaded) return Err(SearchError{std::move(loaded).error().text()});
  // A side file the index reads that is not a file it could have written
  // fails the search at once, naming it: one grown past the length its
  // format records (nothing past that length is read), a FIFO, a link, a
  // device, a folder, one past its bound.
  if (auto damage = index::generation_side_length_damage(generation, index::SideLengths::Grown))
    return Err(SearchError{*damage + ": a side file of the index is damaged \u2014 build the index again to repair it"});
  if (auto damage = models::search_side_file_damage(dir, generation)) return Err(SearchError{std::move(*damage)});
  OpenedEncoder enc = open_encoder(dir);
  std::shared_ptr<Searcher> s(new Searcher(std::move(loaded).value()));
  s->generation_dir = generation;
  s->encoder = std::move(enc.encoder);
  s->encoder_status = std::move(enc.status);

  const uint64_t stamp = open_steps::generation_stamp(s->graph);
  const uint64_t nodes = s->graph.node_count();
  // A generation never changes, so its record is read once.
  s->tier_record = models::persisted_tier_record(generation);
  open_ann(*s, stamp);
  s->postings = index::Postings::read_file(join(generation, "postings.bin"), stamp, nodes);
  s->calibration = open_steps::calibration_from(read_head(join(generation, "ann.calib"), 33),
                                                stamp, nodes);
  if (s->tier_record) s->bm25_enabled = s->tier_record->bm25.value_or(false);
  if (s->encoder) {
    const encoder::ModelId& id = s->encoder->model_id();
    s->dense = index::dense::DenseSidecar::load(generation, stamp,
                                                index::dense::U128{id.low, id.high},
                                                s->encoder->n_embd(), nodes);
    if (s->dense) s->dense_enabled = open_steps::dense_switch_on(models::read_utf8_file(join(dir, "dense.channel"), models::kSwitchMaxBytes));
  }
  return s;
}

}  // namespace pelnar::search
