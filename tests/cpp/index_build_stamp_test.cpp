#include <gtest/gtest.h>

#include "index/build_stamp.h"
#include "ingest/identity.h"
#include "kg/identity.h"

namespace pelnar::index {
namespace {

TEST(GenerationBuildStamp, IsTheExtractionStamp) {
  EXPECT_EQ(build_stamp(7), ingest::extraction_stamp(7));
  EXPECT_NE(build_stamp(7), build_stamp(8));  // a rule change changes the stamp
}

TEST(GenerationBuildStamp, CollisionText) {
  EXPECT_EQ(file_key_collision_message("a.py", "b.py", 0xabc),
            "file-identity collision: 'a.py' and 'b.py' share file key 0000000000000abc \u2014 "
            "rename one of them (64-bit xxh3 of the tree-relative path is the storage identity of "
            "the bucketed index format)");
}

TEST(GenerationBuildStamp, FileKeyCheckPassesDistinctAndRepeatedPaths) {
  EXPECT_TRUE(check_file_keys("/src", {}).ok());
  EXPECT_TRUE(check_file_keys("/src", {"/src/a.py", "/src/b/c.py", "/src/a.py"}).ok());
  // The root and the bare relative form meet at one key, one path.
  EXPECT_TRUE(check_file_keys("/src", {"/src/a.py", "a.py"}).ok());
}

}  // namespace
}  // namespace pelnar::index
