#include <gtest/gtest.h>

#include <cstdlib>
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
