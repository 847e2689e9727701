/*
 * Keeps answers that several rungs of one build would otherwise compute again. One mutex guards
 * the maps and the pack fields, but extraction and checks run outside it, so slow work on one
 * entry does not hold up the others.
 */
#include "index/compose/fresh.h"
#include "index/driver/rung.h"
#include "ingest/pack/reader.h"

#include <system_error>

namespace pelnar::index {

std::shared_ptr<const ingest::pack::PackReader> RungMemo::prior_pack(const std::string& prior_dir,
                                                                     const std::string& root) {
  // The lock is held through the open, so two rungs asking together do not open the pack twice.
  // Only the first directory and root are remembered, a null result included; another pair is
  // opened afresh on each call.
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
  std::shared_future<bool> started;
  {
    std::lock_guard lock(mu_);
    if (auto it = checks_.find(name); it != checks_.end()) return it->second;
    if (auto it = started_.find(name); it != started_.end()) started = it->second;
  }
  // A started check answers (or throws) as it would have here.
  const bool answer = started.valid() ? started.get() : check();
  std::lock_guard lock(mu_);
  // Two threads may both run a check that was not started; the first answer stored is the one both
  // return.
  return checks_.try_emplace(name, answer).first->second;
}

void RungMemo::start_check(const std::string& name, std::function<bool()> check) {
  std::lock_guard lock(mu_);
  if (checks_.count(name) || started_.count(name)) return;
  try {
    started_.emplace(name, std::async(std::launch::async, std::move(check)).share());
  } catch (const std::system_error&) {
    // No thread to spare: check_once asks in line.
  }
}

}  // namespace pelnar::index
