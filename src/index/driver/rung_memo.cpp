#include "index/compose/fresh.h"
#include "index/driver/rung.h"
#include "ingest/pack/reader.h"

namespace pelnar::index {

std::shared_ptr<const ingest::pack::PackReader> RungMemo::prior_pack(const std::string& prior_dir,
                                                                     const std::string& root) {
  std::lock_guard lock(mu_);
  if (pack_opened_ && pack_dir_ == prior_dir && pack_root_ == root) return pack_;
  auto pack = ingest::pack::PackReader::open_rooted(prior_dir, root);
  if (!pack_opened_) {
    pack_opened_ = true;
    pack_dir_ = prior_dir;
    pack_root_ = root;
    pack_ = pack;
  }
  return pack;
}

const std::optional<std::vector<uint8_t>>& RungMemo::fresh_product(const outline::OutlineExtractor& extractor,
                                                                   const ingest::FileStat& file) {
  std::shared_ptr<Fresh> slot;
  {
    std::lock_guard lock(mu_);
    auto& s = fresh_[{&extractor, file.path, file.size, file.mtime_ns}];
    if (!s) s = std::make_shared<Fresh>();
    slot = s;
  }
  // Entries are never removed, so the reference outlives this call.
  std::call_once(slot->once, [&] { slot->bytes = compose::fresh_product_bytes(extractor, file); });
  return slot->bytes;
}

bool RungMemo::check_once(const std::string& name, const std::function<bool()>& check) {
  {
    std::lock_guard lock(mu_);
    if (auto it = checks_.find(name); it != checks_.end()) return it->second;
  }
  const bool answer = check();
  std::lock_guard lock(mu_);
  return checks_.try_emplace(name, answer).first->second;
}

}  // namespace pelnar::index
