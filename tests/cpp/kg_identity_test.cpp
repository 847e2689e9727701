#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kg/identity.h"
#include "storage_test_util.h"

namespace pelnar::kg {
namespace {

using testing_util::to_hex;

// Expected values computed independently (Python BLAKE3, SipHash-1-3 and
// python-xxhash over the documented byte layouts).
TEST(IdentityTest, FileKeyIsXxh3OfThePath) {
  EXPECT_EQ(FileKey::of(""), 0x2D06800538D394C2u);
  EXPECT_EQ(FileKey::of("src/main.rs"), 0xb245543f1d77c1b1u);
}

TEST(IdentityTest, IdentityDigestIsLengthPrefixed) {
  auto file = identity_digest("src/a.rs", "");
  EXPECT_EQ(to_hex(file.data(), 32),
            "920d4d5f16ca666eb94ae7be7a8aaffb55cd71dcd71d7c49b90c568cec14b6fe");
  std::string q = member_qualified_name("Foo", "bar", 9, "(x: i32)");
  EXPECT_EQ(q, "Foo.bar\x1f(x: i32)");
  auto method = identity_digest("src/a.rs", q);
  EXPECT_EQ(to_hex(method.data(), 32),
            "13181a88b5642d55744ebb19bff252d7f91c71a2213b77989b0d23047d83ef4c");
  EntityId id = entity_id(method);
  EXPECT_EQ(id.lo, 0x552d64b5881a1813u);
  EXPECT_EQ(id.hi, 0xd752f2bf19bb4e74u);
  // Moving bytes between path and name changes the identity.
  EXPECT_NE(identity_digest("src/a.r", "s"), identity_digest("src/a.rs", ""));
}

TEST(IdentityTest, QualifiedNamesCarrySignaturesOnlyForCallables) {
  struct Case {
    uint8_t kind;
    const char* sig;
    const char* item;
    const char* member;
  };
  const Case cases[] = {
      {8, "(a)", "f\x1f(a)", "C.f\x1f(a)"},  // Function
      {10, "(a)", "f\x1f(a)", "C.f\x1f(a)"}, // Constructor
      {9, "", "f", "C.f"},                   // Method without signature
      {3, "(a)", "f", "C.f"},                // Class: signature not part of it
      {11, "int", "f", "C.f"},               // Field
  };
  for (const auto& c : cases) {
    EXPECT_EQ(item_qualified_name("f", c.kind, c.sig), c.item) << int(c.kind);
    EXPECT_EQ(member_qualified_name("C", "f", c.kind, c.sig), c.member) << int(c.kind);
  }
}

TEST(IdentityTest, ScopeKeysChainHoldersInAnyOrderAndStayBoundedAtAnyDepth) {
  // a { b { c } }, a second b at the top, and a holder listed after what it
  // holds; out-of-range and self holders count as none.
  const std::vector<uint32_t> parents = {kNoScope, 0, 1, kNoScope, 5, kNoScope, 9, 6};
  const std::vector<std::string_view> names = {"a", "b", "c", "b", "late", "holder", "self", "x"};
  std::vector<uint32_t> fixed = parents;
  fixed[6] = 6;
  const std::vector<std::string> keys = scope_keys(fixed, names);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a.b", "a.b.c", "b", "holder.late", "holder", "self", "self.x"}));
  EXPECT_EQ(scope_keys(parents, names)[6], "self");  // 9 is out of range
  // A cycle of holders: each is keyed, none by the whole cycle.
  const std::vector<uint32_t> cycle = {1, 0};
  const std::vector<std::string_view> two = {"p", "q"};
  EXPECT_EQ(scope_keys(cycle, two).size(), 2u);
  // A chain of 2,000 scopes: past 256 bytes a key is a digest of its text.
  std::vector<uint32_t> deep = {kNoScope};
  std::vector<std::string_view> deep_names = {"s"};
  for (uint32_t i = 1; i < 2000; ++i) {
    deep.push_back(i - 1);
    deep_names.push_back("scope_name");
  }
  const std::vector<std::string> deep_keys = scope_keys(deep, deep_names);
  size_t longest = 0;
  for (const std::string& k : deep_keys) longest = std::max(longest, k.size());
  EXPECT_LE(longest, kMaxScopeKey);
  EXPECT_EQ(deep_keys.back()[0], '#');
  EXPECT_NE(deep_keys[1998], deep_keys[1999]);
}

TEST(IdentityTest, ContentHashTerminatesEachPiece) {
  EXPECT_EQ(content_hash({"src/a.rs"}), 0x7a87c698a69ebf67u);
  EXPECT_EQ(content_hash({"Foo.bar", "(x: i32)"}), 0x6c9eb186e8e4ed9au);
  // The terminator keeps piece boundaries apart.
  EXPECT_NE(content_hash({"ab", "c"}), content_hash({"a", "bc"}));
}

}  // namespace
}  // namespace pelnar::kg
