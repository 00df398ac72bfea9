#include "keep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run_journal.h"
#include "scratch.h"

namespace {

constexpr int64_t kSegment = 64 << 10;

// A sparse file of `segments` segments of 64 KiB, data and holes taking turns from a data one at
// offset 0, cut to `size` bytes (-1: all of them). The data is Pattern's, so that each offset
// shows.
void MakeStriped(const fs::path& path, int segments, int64_t size = -1) {
  const int64_t whole = segments * kSegment;
  const std::string bytes = Pattern(static_cast<size_t>(whole));
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size >= 0 ? size : whole), 0);
  for (int i = 0; i < segments; i += 2) {
    int64_t at = i * kSegment;
    int64_t n = size >= 0 ? std::min(kSegment, size - at) : kSegment;
    if (n > 0) {
      ASSERT_EQ(pwrite(fd, bytes.data() + at, static_cast<size_t>(n), at), static_cast<ssize_t>(n));
    }
  }
  close(fd);
}

// Where the file holds data, as the system reports it: [start, end) pairs. Unlike the blocks it
// takes, this leaves out the file system's own records of where they are.
std::vector<std::pair<int64_t, int64_t>> DataOf(const fs::path& path) {
  std::vector<std::pair<int64_t, int64_t>> data;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  for (off_t at = 0;;) {
    off_t start = lseek(fd, at, SEEK_DATA);
    if (start < 0)
      break;
    at = lseek(fd, start, SEEK_HOLE);
    data.emplace_back(start, at);
  }
  close(fd);
  return data;
}

// Whether the file system of `dir` shares blocks between files.
bool Shares(const fs::path& dir) {
  WriteFile(dir / "a", std::string(kSegment, 'a'));
  WriteFile(dir / "b", "");
  platform::File a = platform::OpenExisting((dir / "a").string());
  platform::File b = platform::OpenExisting((dir / "b").string());
  bool shares = platform::ShareBlocks(a, 0, b, 0, kSegment);
  fs::remove(dir / "a");
  fs::remove(dir / "b");
  return shares;
}

// How the bytes are kept, and the file's size in segments: one of more than 1 MiB is kept in a
// file.
struct Way {
  const char* name;
  int segments;
  KeptBytes::How how;
  // Kept in the run's journal beside the file, whose table follows the kept bytes.
  bool journal = false;
};

void PrintTo(const Way& way, std::ostream* out) {
  *out << way.name;
}

class KeepTest : public ScratchTest, public ::testing::WithParamInterface<Way> {
 protected:
  void TearDown() override {
    xfs_.reset();
    ScratchTest::TearDown();
  }
  std::optional<ImageMount> xfs_;
};

INSTANTIATE_TEST_SUITE_P(
    Ways, KeepTest,
    ::testing::Values(Way{.name = "in_memory", .segments = 13, .how = KeptBytes::How::kMemory},
                      Way{.name = "by_copying", .segments = 41, .how = KeptBytes::How::kCopied},
                      Way{.name = "by_sharing", .segments = 41, .how = KeptBytes::How::kShared},
                      Way{.name = "in_a_journal_by_copying",
                          .segments = 41,
                          .how = KeptBytes::How::kCopied,
                          .journal = true},
                      Way{.name = "in_a_journal_by_sharing",
                          .segments = 41,
                          .how = KeptBytes::How::kShared,
                          .journal = true}),
    [](const ::testing::TestParamInfo<Way>& way) { return way.param.name; });

// The bytes a run replaces are kept, overwritten, and put back, up to the end of the kept range
// and below it, where another program cut the file short meanwhile. The range starts and ends
// inside holes, off any block boundary, and crosses holes followed by data: what comes back is
// byte for byte what was there, and the file holds data where it did, none of the holes filled.
TEST_P(KeepTest, PutsBackWhatWasThereHolesAsHoles) {
  const Way& way = GetParam();
  fs::path where = dir_;
  const bool shares_here = Shares(dir_);
  if (way.how == KeptBytes::How::kCopied && shares_here)
    GTEST_SKIP() << dir_ << " shares blocks, so nothing is kept by copying there";
  if (way.how == KeptBytes::How::kShared && !SPLICANT_HAVE_CLONE_RANGE)
    GTEST_SKIP() << "this build shares no blocks between files";
  if (way.how == KeptBytes::How::kShared && !shares_here) {
    // An xfs of the test's own, where root may mount one.
    if (geteuid() != 0)
      GTEST_SKIP() << dir_ << " shares no blocks, and only root can mount an xfs that does";
    if (std::string why = ImageUnavailable(ImageFs::kXfs); !why.empty())
      GTEST_SKIP() << dir_ << " shares no blocks, and " << why;
    xfs_.emplace(ImageFs::kXfs, Path("xfs.img"), Path("xfs"), 300);
    ASSERT_TRUE(xfs_->mounted);
    where = xfs_->path;
  }
  const fs::path dest = where / "dest.img";
  const int64_t size = way.segments * kSegment;
  // From inside the first hole to inside the last one but one, which data follows.
  const int64_t start = kSegment + 0x10;
  const int64_t end = size - kSegment - 0x30;
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "limit below the end" : "limit at the end");
    // Cut inside a data segment, off any block boundary.
    const int64_t limit = cut ? 6 * kSegment + 0x123 : size;
    ASSERT_NO_FATAL_FAILURE(MakeStriped(dest, way.segments));
    const std::string before = ReadFile(dest);
    ASSERT_NO_FATAL_FAILURE(MakeStriped(where / "ref.img", way.segments, limit));
    const auto data = DataOf(where / "ref.img");
    fs::remove(where / "ref.img");

    platform::File file = platform::OpenExisting(dest.string());
    ASSERT_TRUE(file.IsOpen());
    CopyBuffer buffer;
    ASSERT_TRUE(MakeCopyBuffer(end - start, buffer));
    KeptBytes kept;
    const std::string run(static_cast<size_t>(end - start), 'X');
    // The journal's table is written after the kept bytes, in the block the last of them share
    // with the file where the range ends inside one: none of it may come back into the file.
    RunJournal journal;
    if (way.journal) {
      const JournaledRun journaled{
          .start = start, .length = end - start, .old_size = size, .in_memory = run.data()};
      ASSERT_TRUE(journal.Write(file, dest.string(), journaled, buffer, kept).GoesOn());
      ASSERT_TRUE(journal.IsOpen());
    } else {
      ASSERT_TRUE(Keep(file, dest.string(), start, end, buffer, kept).GoesOn());
    }
    ASSERT_EQ(kept.how, way.how);
    // The run, and another program's cut.
    ASSERT_EQ(platform::WriteAt(file, run.data(), run.size(), start),
              static_cast<int64_t>(run.size()));
    ASSERT_TRUE(platform::SetFileSize(file, limit));
    int64_t missed = -1;
    EXPECT_TRUE(PutBack(file, kept, buffer, limit, missed)) << "missed from " << missed;
    EXPECT_TRUE(journal.Remove(false));
    file.Close();
    kept = KeptBytes();

    EXPECT_TRUE(ReadFile(dest) == before.substr(0, static_cast<size_t>(limit)))
        << "not what was there";
    // Only a build that can find holes and punch them again keeps them.
    if (SPLICANT_HAVE_SEEK_DATA && SPLICANT_HAVE_PUNCH_HOLE) {
      EXPECT_EQ(DataOf(dest), data) << "holes filled, or data made holes";
    }
  }
}

// The place the kept bytes were to go fills up while they are copied there: the failure is that
// place's, with its error and its directory, not the destination's. Here the destination's own
// file system, a small tmpfs, is the one that fills.
class KeepFailure : public ScratchTest {};

TEST_F(KeepFailure, AFullKeepingPlaceIsTheOneNamed) {
  SKIP_UNLESS_ROOT("mount a small tmpfs");
  Tmpfs small(Path("small"), "size=3m");
  ASSERT_TRUE(small.mounted);
  const fs::path dest = small.path / "dest.img";
  WriteFile(dest, Pattern(2 << 20));
  platform::File file = platform::OpenExisting(dest.string());
  ASSERT_TRUE(file.IsOpen());
  CopyBuffer buffer;
  ASSERT_TRUE(MakeCopyBuffer(2 << 20, buffer));
  KeptBytes kept;
  Outcome outcome = Keep(file, dest.string(), 0, 2 << 20, buffer, kept);
  EXPECT_EQ(outcome.ending, Ending::kWriteFailed);
  EXPECT_EQ(outcome.cause, Cause::kKeepingFailed);
  EXPECT_EQ(outcome.error, ENOSPC);
  EXPECT_EQ(platform::LastKeepingTries().made.directory, small.path.string());
  EXPECT_TRUE(ReadFile(dest) == Pattern(2 << 20)) << "the destination changed";
}

}  // namespace
