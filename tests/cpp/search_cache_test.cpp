#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <memory>
#include <string>

#include "search/lru_cache.h"
#include "search/selection_key.h"
#include "test_util.h"
#include "util/result.h"

namespace pelnar::search {
namespace {

using testing_util::ScratchDir;
using testing_util::write_text;

struct Opened {
  int serial;
};
struct OpenError {
  std::string text;
  const std::string& message() const { return text; }
};
using Got = Result<std::shared_ptr<Opened>, OpenError>;

struct Counter {
  int opens = 0;
  auto opener() {
    return [this]() -> Got { return std::make_shared<Opened>(Opened{++opens}); };
  }
};

TEST(SearchCache, HitsMissesAndLeastRecentlyUsedEviction) {
  LruCache<Opened> cache(8);
  Counter c;
  auto a = cache.get("/x/gen/1", "", c.opener());
  ASSERT_TRUE(a.ok());
  // Same generation and selection (the path compared by components): one searcher.
  auto again = cache.get("/x//gen/1", "", c.opener());
  EXPECT_EQ(again->get(), a->get());
  EXPECT_EQ(c.opens, 1);
  // A new generation or another selection opens anew.
  auto b = cache.get("/x/gen/2", "", c.opener());
  auto off = cache.get("/x/gen/1", "off", c.opener());
  EXPECT_NE(b->get(), a->get());
  EXPECT_NE(off->get(), a->get());
  EXPECT_EQ(c.opens, 3);

  // Fill to 8, touch the oldest, add a ninth: the least recently used goes.
  for (int i = 3; i <= 7; ++i) (void)cache.get("/x/gen/" + std::to_string(i), "", c.opener());
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_EQ(cache.get("/x/gen/1", "", c.opener())->get(), a->get());
  (void)cache.get("/x/gen/9", "", c.opener());
  EXPECT_EQ(cache.size(), 8u);
  const int before = c.opens;
  EXPECT_EQ(cache.get("/x/gen/1", "", c.opener())->get(), a->get());
  EXPECT_EQ(c.opens, before);
  // gen/2 was the least recently used: evicted, reopened afresh; the old
  // searcher lives on with its holder.
  auto b2 = cache.get("/x/gen/2", "", c.opener());
  EXPECT_EQ(c.opens, before + 1);
  EXPECT_NE(b2->get(), b->get());
  EXPECT_EQ((*b)->serial, 2);
}

TEST(SearchCache, FailedOpenIsNotRememberedAndSecondOpenerDiscardsItsOwn) {
  LruCache<Opened> cache(8);
  int tries = 0;
  auto failing = [&]() -> Got { ++tries; return Err(OpenError{"no graph"}); };
  for (int i = 0; i < 2; ++i) {
    auto r = cache.get("/x/none", "", failing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "no graph");
  }
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(cache.size(), 0u);

  // While this open runs (outside the lock) another lookup of the same key
  // completes first: the slower opener gets the first one's searcher.
  std::shared_ptr<Opened> inner;
  auto racing = [&]() -> Got {
    inner = *cache.get("/x/gen", "", []() -> Got { return std::make_shared<Opened>(Opened{1}); });
    return std::make_shared<Opened>(Opened{2});
  };
  auto outer = cache.get("/x/gen", "", racing);
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(outer->get(), inner.get());
  EXPECT_EQ((*outer)->serial, 1);
  EXPECT_EQ(cache.size(), 1u);
}

// A value that reports its own size and, when released, whether the
// cache's lock was free (another thread asks the cache for its size).
struct Sized {
  uint64_t bytes = 0;
  LruCache<Sized>* cache = nullptr;
  std::shared_ptr<std::atomic<int>> released_free, released_held;
  uint64_t cache_bytes() const { return bytes; }
  ~Sized() {
    if (!cache) return;
    auto done = std::make_shared<std::promise<void>>();
    auto ready = done->get_future();
    std::thread([c = cache, done] {
      (void)c->size();
      done->set_value();
    }).detach();
    if (ready.wait_for(std::chrono::seconds(5)) == std::future_status::ready) ++*released_free;
    else ++*released_held;
  }
};

TEST(SearchCache, StaleGenerationsGoAndTheByteBoundHolds) {
  LruCache<Sized> cache(8, 1000);
  auto free_ = std::make_shared<std::atomic<int>>(0), held = std::make_shared<std::atomic<int>>(0);
  auto opener = [&](uint64_t bytes) {
    return [&, bytes]() -> Result<std::shared_ptr<Sized>, OpenError> {
      auto v = std::make_shared<Sized>();
      v->bytes = bytes;
      v->cache = &cache;
      v->released_free = free_;
      v->released_held = held;
      return v;
    };
  };
  // Index /x names gen/1, then gen/2: the first lookup through /x after the
  // switch drops gen/1; a holder keeps its searcher until it lets go.
  std::shared_ptr<Sized> first = *cache.get("/x", "/x/gen/1", "", opener(10));
  (void)cache.get("/y", "/y/gen/1", "", opener(10));
  std::weak_ptr<Sized> old = first;
  std::shared_ptr<Sized> second = *cache.get("/x/", "/x/gen/2", "", opener(10));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(old.expired());
  first.reset();
  EXPECT_TRUE(old.expired());
  // The same generation asked for directly is the same entry.
  EXPECT_EQ(cache.get("/x/gen/2", "", opener(10))->get(), second.get());
  EXPECT_EQ(cache.size(), 2u);

  // Values that grew past the byte bound: the least recently used go at the
  // next lookup, the most recent one always stays.
  second->bytes = 600;
  std::shared_ptr<Sized> big = *cache.get("/z", "/z/gen/1", "", opener(600));
  EXPECT_LE(cache.bytes(), 1000u);
  EXPECT_EQ(cache.get("/z", "/z/gen/1", "", opener(1))->get(), big.get());
  std::shared_ptr<Sized> huge = *cache.get("/w", "/w/gen/1", "", opener(5000));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.bytes(), 5000u);
  second.reset();
  big.reset();
  huge.reset();
  // The last value does not call back: it outlives the test body.
  (void)cache.get("/v", "/v/gen/1", "", []() -> Result<std::shared_ptr<Sized>, OpenError> {
    return std::make_shared<Sized>();
  });
  // Every value was released with the cache's lock free.
  EXPECT_GE(free_->load(), 5);
  EXPECT_EQ(held->load(), 0);
}

TEST(SearchCache, AMissDropsEntriesWhoseGenerationIsNoLongerCurrent) {
  std::string live = "/i/gen/1";
  LruCache<Opened> cache(8, UINT64_MAX, [&](const std::filesystem::path&, const std::filesystem::path& gen) {
    return gen.string().rfind("/i/", 0) != 0 || gen == live;
  });
  Counter c;
  // A generation asked for itself (a pinned index) stays while current.
  std::weak_ptr<Opened> pinned = *cache.get("/i/gen/1", "", c.opener());
  (void)cache.get("/j/gen/1", "", c.opener());
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(pinned.expired());
  live = "/i/gen/2";
  // A hit checks nothing; the next miss drops it.
  (void)cache.get("/j/gen/1", "", c.opener());
  EXPECT_FALSE(pinned.expired());
  (void)cache.get("/k/gen/1", "", c.opener());
  EXPECT_TRUE(pinned.expired());
  EXPECT_EQ(cache.size(), 2u);
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SearchCache, SelectionKeyTable) {
  ScratchDir home, index;
  ScopedEnv env("PELNAR_HOME", home.path());
  struct Case {
    std::optional<std::string> own;     // the index's encoder.dir
    std::optional<std::string> global;  // the home's encoder.dir
    std::string want;
  } cases[] = {
      {"off\n", "/models/m", "off"},
      {std::nullopt, std::nullopt, ""},
      {"  \n", std::nullopt, ""},
      {std::nullopt, " \t", ""},
      {std::nullopt, "/models/m\n", "/models/m"},
      {"\n", "/models/m", "/models/m"},
      {std::string("\xff\xfe", 2), "/models/g", "/models/g"},
      {" /models/own \n", "/models/m", "/models/own"},
      {std::nullopt, "off", "off"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(index.file("encoder.dir"));
    std::filesystem::remove(home.file("encoder.dir"));
    if (c.own) write_text(index.file("encoder.dir"), *c.own);
    if (c.global) write_text(home.file("encoder.dir"), *c.global);
    EXPECT_EQ(selection_key(index.path()), c.want) << c.own.value_or("-") << " / " << c.global.value_or("-");
  }
}

}  // namespace
}  // namespace pelnar::search
