// Helpers the ingest tests share.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "ingest/manifest.h"

namespace pelnar::testing_util {

// The scanned record of the file at `path`, as the manifest scan makes it.
inline ingest::FileStat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {path, static_cast<uint64_t>(st.st_size),
          static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace pelnar::testing_util
