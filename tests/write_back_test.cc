#include "write_back.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "files.h"
#include "scratch.h"

namespace {

// The file whose every close fails as a network file system fails it when a write went wrong:
// the descriptor is released, and the close reports EIO.
std::atomic<ino_t> failing_close_inode{0};

}  // namespace

// Stands in for the C library's close in this test program, the tool's own code included.
extern "C" int close(int fd) {
  struct stat st;
  ino_t failing = failing_close_inode.load();
  bool fail = failing != 0 && fstat(fd, &st) == 0 && st.st_ino == failing;
  int result = static_cast<int>(syscall(SYS_close, fd));
  if (fail) {
    errno = EIO;
    return -1;
  }
  return result;
}

namespace {

class WriteBackTest : public ScratchTest {
 protected:
  // Opens "src", and "dst" when `dest_exists`, and writes `length` bytes of the source from
  // `src_pos` at `dst_pos` of the destination.
  WriteBackResult Splice(int64_t src_pos, int64_t dst_pos, int64_t length, bool dest_exists,
                         const std::string& dest = "dst", Watcher* watcher = nullptr) {
    OpenedFile source, destination;
    EXPECT_TRUE(OpenExistingFile(Path("src").string(), source));
    if (dest_exists) {
      EXPECT_TRUE(OpenExistingFile(Path(dest).string(), destination));
    }
    SplicePlan plan = PlanSplice({"src", src_pos, dest, dst_pos, length}, source.size, dest_exists);
    return WriteBack(plan, Path(dest).string(), source.file, std::move(destination.file), watcher);
  }
  void TearDown() override {
    failing_close_inode = 0;
    ScratchTest::TearDown();
  }
};

TEST_F(WriteBackTest, PatchesInPlaceAndGrowsWithZeroGap) {
  WriteFile(Path("src"), "0123456789");
  WriteFile(Path("dst"), "abcdef");
  WriteBackResult outcome = Splice(2, 9, 4, true);
  ASSERT_EQ(outcome.outcome.ending, Ending::kWritten);
  EXPECT_EQ(outcome.size_after, 13);
  EXPECT_EQ(ReadFile(Path("dst")), std::string("abcdef\0\0\0"
                                               "2345",
                                               13));
}

TEST_F(WriteBackTest, FailureLeavesEverythingOutsideTheRunAsItWas) {
  WriteFile(Path("src"), "0123456789");
  WriteFile(Path("dst"), "abcdef");
  OpenedFile source, destination;
  ASSERT_TRUE(OpenExistingFile(Path("src").string(), source));
  ASSERT_TRUE(OpenExistingFile(Path("dst").string(), destination));
  SplicePlan plan = PlanSplice({"src", 0, "dst", 8, 10}, source.size, true);
  // The source shrinks after it was opened: the read fails part-way, after the growth.
  ASSERT_EQ(truncate(Path("src").c_str(), 3), 0);
  WriteBackResult outcome =
      WriteBack(plan, Path("dst").string(), source.file, std::move(destination.file));
  EXPECT_EQ(outcome.outcome.ending, Ending::kReadFailed);
  EXPECT_EQ(outcome.size_after, 0);
  EXPECT_EQ(ReadFile(Path("dst")), "abcdef");

  // A fresh destination that could not be written whole is removed again.
  plan.dest_exists = false;
  EXPECT_EQ(WriteBack(plan, Path("new").string(), source.file, {}).outcome.ending,
            Ending::kReadFailed);
  EXPECT_FALSE(fs::exists(Path("new")));
}

TEST_F(WriteBackTest, FailedCloseStillUndoesTheGrowth) {
  // File systems such as NFS report a failed write only when the file is closed.
  WriteFile(Path("src"), "0123456789");
  WriteFile(Path("dst"), "abcdef");
  struct stat st;
  ASSERT_EQ(stat(Path("dst").c_str(), &st), 0);
  failing_close_inode = st.st_ino;
  WriteBackResult outcome = Splice(0, 8, 4, true);
  failing_close_inode = 0;
  EXPECT_EQ(outcome.outcome.ending, Ending::kWriteFailed);
  EXPECT_EQ(ReadFile(Path("dst")), "abcdef");
}

TEST_F(WriteBackTest, FreshDestinationIsNeverCreatedThroughAnExistingEntry) {
  WriteFile(Path("victim"), "keep");
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("link").c_str()), 0);
  WriteFile(Path("src"), "xxxx");
  // The entry appeared after the existence test said there was none.
  EXPECT_EQ(Splice(0, 0, 4, false, "link").outcome.ending, Ending::kWriteFailed);
  EXPECT_EQ(ReadFile(Path("victim")), "keep");
  EXPECT_TRUE(fs::is_symlink(Path("link")));
}

TEST_F(WriteBackTest, AnExceptionFromTheCopyStillUndoesEverything) {
  // Whatever leaves the write-back early, memory running out in the progress display included,
  // the growth is cut back, a fresh file is dropped and the interrupts are released.
  WriteFile(Path("src"), std::string(3 << 20, 's'));
  WriteFile(Path("dst"), "abcdef");
  Watcher throwing{[](void*, WriteEvent event, int64_t) {
                     if (event == WriteEvent::kCopied)
                       throw std::bad_alloc();
                   },
                   nullptr};
  for (bool dest_exists : {true, false}) {
    const std::string dest = dest_exists ? "dst" : "new";
    EXPECT_THROW(Splice(0, 8, 3 << 20, dest_exists, dest, &throwing), std::bad_alloc);
    if (dest_exists) {
      EXPECT_EQ(ReadFile(Path("dst")), "abcdef");
    } else {
      EXPECT_FALSE(fs::exists(Path("new")));
    }
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGQUIT, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "interrupts still caught";
  }
}

}  // namespace
