#include "transfer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "image.h"

namespace {

namespace fs = std::filesystem;

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/splicant-transfer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Loads "src" whole and "dst" as the destination of a run of `length` bytes at `dst_pos`.
  void LoadBoth(FileImage& source, FileImage& dest, int64_t dst_pos, int64_t length,
                int64_t& count) const {
    ASSERT_TRUE(LoadImage(Path("src"), kNotDestination, 0, source, count));
    ASSERT_TRUE(LoadImage(Path("dst"), dst_pos, length, dest, count));
  }

  fs::path dir_;
};

// 0..255 repeated: every offset of a copy shows in the result.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>(i * 7 + i / 256);
  return s;
}

TEST(RunLength, DefaultsToTheSourceAndClipsToWhatItHolds) {
  struct Case {
    int64_t length, source_size, src_pos, want;
  };
  const Case cases[] = {
      {8, 64, 16, 8},    // inside the source
      {0, 64, 0, 64},    // default: the whole source
      {-1, 64, 0, 64},   // a negative length counts as absent
      {0, 64, 16, 48},   // default from a later position: the rest of the source
      {100, 64, 60, 4},  // past the end: clipped
      {8, 64, 64, 0},    // at the end: nothing
      {8, 64, 1000, 0},  // beyond the end: nothing
      {0, 0, 0, 0},      // empty source
      {0, int64_t{5} << 30, 0, int64_t{5} << 30},  // a source beyond 32 bits keeps its size
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunLength(c.length, c.source_size, c.src_pos), c.want)
        << c.length << " " << c.source_size << " " << c.src_pos;
  }
}

TEST(DestinationImageSize, IsTheLargerOfFileAndRunEnd) {
  EXPECT_EQ(DestinationImageSize(1024, 512, 8), 1024);
  EXPECT_EQ(DestinationImageSize(100, 512, 8), 520);
  EXPECT_EQ(DestinationImageSize(0, 0, 0), 0);
  EXPECT_EQ(DestinationImageSize(0, 0x7FFFFFFF, 0x7FFFFFFF), int64_t{0xFFFFFFFE});
}

TEST_F(TransferTest, CopyRunWithinOneFileActsAsIfThroughOneBuffer) {
  // Larger than the copy chunk, so that chunk order matters where the ranges overlap.
  const int64_t size = 3 << 20;
  struct Case {
    int64_t from, to, length;
  };
  const Case cases[] = {
      {0, 16, size - 16},       // overlapping, towards the end
      {16, 0, size - 16},       // overlapping, towards the start
      {0, size / 2, size / 2},  // adjacent, no overlap
      {100, 100, 1000},         // onto itself
      {0, 1, 1},
  };
  for (const Case& c : cases) {
    std::string before = Pattern(static_cast<size_t>(size));
    Write("f", before);
    std::string want = before;
    want.replace(static_cast<size_t>(c.to), static_cast<size_t>(c.length),
                 before.substr(static_cast<size_t>(c.from), static_cast<size_t>(c.length)));
    {
      platform::File from = platform::OpenExisting(Path("f"));
      platform::File to = platform::OpenExisting(Path("f"));
      ASSERT_EQ(CopyRun(from, c.from, to, c.to, c.length), CopyResult::kDone);
    }
    EXPECT_TRUE(Read("f") == want) << c.from << " -> " << c.to << " x " << c.length;
  }
}

TEST_F(TransferTest, CopyRunBetweenFilesAndPastTheSourceEnd) {
  std::string src = Pattern(5000);
  Write("src", src);
  Write("dst", std::string(5000, 'D'));
  platform::File from = platform::OpenExisting(Path("src"));
  platform::File to = platform::OpenExisting(Path("dst"));
  ASSERT_EQ(CopyRun(from, 1000, to, 10, 4000), CopyResult::kDone);
  std::string want(5000, 'D');
  want.replace(10, 4000, src.substr(1000));
  EXPECT_TRUE(Read("dst") == want);

  // A source that holds fewer bytes than the run is a failed read, never a run of stale bytes.
  EXPECT_EQ(CopyRun(from, 1001, to, 0, 4000), CopyResult::kReadFailed);
}

TEST_F(TransferTest, WriteBackPatchesInPlaceAndGrowsWithZeroGap) {
  Write("src", "0123456789");
  Write("dst", "abcdef");
  FileImage source, dest;
  int64_t count = 0;
  ASSERT_NO_FATAL_FAILURE(LoadBoth(source, dest, 9, 4, count));
  EXPECT_EQ(count, 6);
  EXPECT_EQ(dest.size, 13);
  Splice(source, 2, dest, 9, 4);
  ASSERT_EQ(WriteBack(Path("dst"), dest, count), CopyResult::kDone);
  EXPECT_EQ(count, 13);
  EXPECT_EQ(Read("dst"), std::string("abcdef\0\0\0"
                                     "2345",
                                     13));
}

TEST_F(TransferTest, FailedWriteBackLeavesEverythingOutsideTheRunAsItWas) {
  Write("src", "0123456789");
  Write("dst", "abcdef");
  FileImage source, dest;
  int64_t count = 0;
  ASSERT_NO_FATAL_FAILURE(LoadBoth(source, dest, 8, 10, count));
  Splice(source, 0, dest, 8, 10);
  // The source shrinks after it was loaded: the read fails part-way, after the growth.
  ASSERT_EQ(truncate(Path("src").c_str(), 3), 0);
  EXPECT_EQ(WriteBack(Path("dst"), dest, count), CopyResult::kReadFailed);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Read("dst"), "abcdef");

  // A fresh destination that could not be written whole is removed again.
  FileImage fresh = FreshImage(18);
  Splice(source, 0, fresh, 8, 10);
  EXPECT_EQ(WriteBack(Path("new"), fresh, count), CopyResult::kReadFailed);
  EXPECT_FALSE(fs::exists(Path("new")));
}

TEST_F(TransferTest, FreshDestinationIsNeverCreatedThroughAnExistingEntry) {
  Write("victim", "keep");
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("link").c_str()), 0);
  Write("src", "xxxx");
  FileImage source;
  int64_t count = 0;
  ASSERT_TRUE(LoadImage(Path("src"), kNotDestination, 0, source, count));
  FileImage fresh = FreshImage(4);
  Splice(source, 0, fresh, 0, 4);
  // The entry appeared after the existence test said there was none.
  EXPECT_EQ(WriteBack(Path("link"), fresh, count), CopyResult::kWriteFailed);
  EXPECT_EQ(Read("victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(Path("link")));
}

}  // namespace
