#include "write_back.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "files.h"
#include "scratch.h"
#include "stream.h"

namespace {

// The file whose every close fails as a network file system fails it when a write went wrong:
// the descriptor is released, and the close reports EIO.
std::atomic<ino_t> failing_close_inode{0};

// Set while a file system without hard links (FAT) is played: every link is refused as it
// refuses it.
std::atomic<bool> links_refused{false};
// Set while a file system that makes no file without a name is played: O_TMPFILE is refused.
std::atomic<bool> unnamed_refused{false};
// Set to play an interrupt that comes while a fresh file's passing name is made its name "new":
// after the last look for one, at the commit.
std::atomic<bool> interrupt_at_link{false};
// Set while a FUSE driver without the newer rename call is played (exfat-fuse, fusefat): a
// rename that never replaces is refused.
std::atomic<bool> renames_refused{false};

// Set to play a file that takes no more change once a close of it failed, as a file system whose
// server went away: every later write and size change is refused.
std::atomic<bool> refuse_after_failed_close{false};
std::atomic<bool> changes_refused{false};

// Set to play another program that cuts the file to `cut_in_next_write` bytes and grows it back to
// `grown_back_to` while the next write into it is under way: the write lands after the cut.
std::atomic<int64_t> cut_in_next_write{-1};
std::atomic<int64_t> grown_back_to{-1};

void CutIfArmed(int fd) {
  const int64_t cut = cut_in_next_write.exchange(-1);
  if (cut < 0)
    return;
  EXPECT_EQ(syscall(SYS_ftruncate, fd, cut), 0);
  EXPECT_EQ(syscall(SYS_ftruncate, fd, grown_back_to.load()), 0);
}

}  // namespace

// Stands in for the C library's close in this test program, the tool's own code included.
extern "C" int close(int fd) {
  struct stat st;
  ino_t failing = failing_close_inode.load();
  bool fail = failing != 0 && fstat(fd, &st) == 0 && st.st_ino == failing;
  int result = static_cast<int>(syscall(SYS_close, fd));
  if (fail) {
    if (refuse_after_failed_close.load())
      changes_refused = true;
    errno = EIO;
    return -1;
  }
  return result;
}

// The failing file's file system is played as NFS, which may report a failed write only there;
// every other file is on the file system it is on.
extern "C" int fstatfs(int fd, struct statfs* info) {
  struct stat st;
  ino_t failing = failing_close_inode.load();
  int result = static_cast<int>(syscall(SYS_fstatfs, fd, info));
  if (result == 0 && failing != 0 && fstat(fd, &st) == 0 && st.st_ino == failing)
    info->f_type = 0x6969;  // NFS
  return result;
}

// Stand in for the C library's positional write and size change in this test program.
extern "C" ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  if (changes_refused.load()) {
    errno = EIO;
    return -1;
  }
  CutIfArmed(fd);
  return static_cast<ssize_t>(syscall(SYS_pwrite64, fd, buffer, size, offset));
}
extern "C" int ftruncate(int fd, off_t size) {
  if (changes_refused.load()) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(syscall(SYS_ftruncate, fd, size));
}

// Stands in for the C library's open in this test program.
extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list rest;
    va_start(rest, flags);
    mode = va_arg(rest, mode_t);
    va_end(rest);
  }
  if (unnamed_refused.load() && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

// Stands in for the C library's link in this test program.
extern "C" int link(const char* from, const char* to) {
  // Only the link that names the file; one that asks whether links are made at all comes before
  // anything is written.
  if (interrupt_at_link.load() && std::string_view(to).ends_with("/new"))
    raise(SIGINT);
  if (links_refused.load()) {
    errno = EPERM;
    return -1;
  }
  return static_cast<int>(syscall(SYS_link, from, to));
}

#if SPLICANT_HAVE_COPY_FILE_RANGE
// Stands in for the C library's copy_file_range in this test program: refused with the writes, so
// that a put-back cannot go round the refusal through the system's copy.
extern "C" ssize_t copy_file_range(int from, off_t* from_offset, int to, off_t* to_offset,
                                   size_t size, unsigned int flags) {
  if (changes_refused.load()) {
    errno = EIO;
    return -1;
  }
  CutIfArmed(to);
  return static_cast<ssize_t>(
      syscall(SYS_copy_file_range, from, from_offset, to, to_offset, size, flags));
}
#endif

#if SPLICANT_HAVE_RENAMEAT2
// Stands in for the C library's renameat2 in this test program.
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) {
  if (renames_refused.load() && flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}
#endif

namespace {

// The source as the tool has it: a file, the run starting at the request's src_pos.
Source OpenSourceFile(const std::string& name, const CopyRequest& request) {
  OpenedFile opened;
  EXPECT_TRUE(OpenExistingFile(name, opened));
  return TakeStream(std::move(opened), request).source;
}

// The destination `name` as the tool decides it: opened where it exists, else to be made.
Destination OpenDestination(const std::string& name, bool exists) {
  Destination dest{name, Destination::ToMake{}};
  if (exists) {
    EXPECT_TRUE(OpenExistingFile(name, dest.state.emplace<Destination::Existing>().opened));
  }
  return dest;
}

class WriteBackTest : public ScratchTest {
 protected:
  // Opens "src", and "dst" when `dest_exists`, and writes `length` bytes of the source from
  // `src_pos` at `dst_pos` of the destination.
  WriteBackResult Splice(int64_t src_pos, int64_t dst_pos, int64_t length, bool dest_exists,
                         const std::string& dest = "dst", Watcher* watcher = nullptr) {
    CopyRequest request{"src", src_pos, dest, dst_pos, length};
    Source source = OpenSourceFile(Path("src").string(), request);
    Destination destination = OpenDestination(Path(dest).string(), dest_exists);
    SplicePlan plan = PlanSplice(request, source.start, source.size);
    return WriteBack(plan, source, std::move(destination), watcher);
  }
  void TearDown() override {
    failing_close_inode = 0;
    refuse_after_failed_close = false;
    changes_refused = false;
    links_refused = false;
    unnamed_refused = false;
    interrupt_at_link = false;
    // A write-back that committed leaves the interrupts held back for its caller.
    platform::ReleaseInterrupts();
    renames_refused = false;
    ScratchTest::TearDown();
  }
};

// A fresh file made for `name`, holding `bytes`.
platform::FreshFile Fresh(const fs::path& name, const std::string& bytes) {
  platform::FreshFile fresh = platform::CreateFresh(name.string());
  EXPECT_TRUE(fresh.file.IsOpen());
  EXPECT_EQ(fresh.name, name.string());
  EXPECT_EQ(platform::WriteAt(fresh.file, bytes.data(), bytes.size(), 0),
            static_cast<int64_t>(bytes.size()));
  return fresh;
}

using Files = std::map<std::string, std::string>;

// Each entry of `dir`, without following links: a file's bytes, where a link leads, or a mark
// for a directory.
Files Entries(const fs::path& dir) {
  Files entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    std::string& what = entries[entry.path().filename().string()];
    if (entry.is_symlink()) {
      what = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      what = "directory";
    } else {
      what = ReadFile(entry.path());
    }
  }
  return entries;
}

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
  CopyRequest request{"src", 0, "dst", 8, 10};
  Source source = OpenSourceFile(Path("src").string(), request);
  SplicePlan plan = PlanSplice(request, source.start, source.size);
  // The source shrinks after it was opened: the read fails part-way, after the growth.
  ASSERT_EQ(truncate(Path("src").c_str(), 3), 0);
  WriteBackResult outcome = WriteBack(plan, source, OpenDestination(Path("dst").string(), true));
  EXPECT_EQ(outcome.outcome.ending, Ending::kReadFailed);
  EXPECT_EQ(outcome.size_after, 0);
  EXPECT_EQ(ReadFile(Path("dst")), "abcdef");

  // A fresh destination that could not be written whole is removed again.
  EXPECT_EQ(WriteBack(plan, source, OpenDestination(Path("new").string(), false)).outcome.ending,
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

TEST_F(WriteBackTest, AnUndoStepThatFailsIsToldAsItIs) {
  // The write fails at the close, and the file then takes no more change: neither the growth
  // nor the bytes the run replaced can be undone, and nothing may say they were.
  WriteFile(Path("src"), std::string(64, 's'));
  WriteFile(Path("dst"), "abcdefghijklmnop");
  struct stat st;
  ASSERT_EQ(stat(Path("dst").c_str(), &st), 0);
  failing_close_inode = st.st_ino;
  refuse_after_failed_close = true;
  // A notice's text lasts only as long as the call that tells it: it is kept here as a copy.
  struct Told {
    std::vector<WriteNotice> notices;
    std::vector<std::string> texts;
  } told_all;
  Watcher watcher{[](void* context, const WriteNotice& notice) {
                    if (notice.event == WriteEvent::kCopied)
                      return;
                    auto* told = static_cast<Told*>(context);
                    told->notices.push_back(notice);
                    told->texts.emplace_back(notice.text);
                  },
                  &told_all};
  const std::vector<WriteNotice>& told = told_all.notices;
  WriteBackResult outcome = Splice(0, 8, 64, true, "dst", &watcher);
  failing_close_inode = 0;
  changes_refused = false;
  EXPECT_EQ(outcome.outcome.ending, Ending::kWriteFailed);
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0].event, WriteEvent::kNotCutBack);
  EXPECT_EQ(told[0].value, 16);
  EXPECT_EQ(told[0].size, 72);
  EXPECT_EQ(told[1].event, WriteEvent::kNotPutBack);
  EXPECT_EQ(told[1].first, 8);
  EXPECT_EQ(told[1].last, 15);
  // What could not be undone is left to the next run, in the journal beside the file.
  EXPECT_EQ(told[2].event, WriteEvent::kJournalKept);
  EXPECT_EQ(told_all.texts[2], Path(".dst.splicant-journal").string());
  EXPECT_TRUE(fs::exists(Path(".dst.splicant-journal")));
  EXPECT_EQ(fs::file_size(Path("dst")), 72u);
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
  // the bytes the run replaced are put back, the growth is cut back, a fresh file is dropped and
  // the interrupts are released.
  WriteFile(Path("src"), std::string(3 << 20, 's'));
  const std::string before = "abcdef" + std::string(2 << 20, 'd');
  Watcher throwing{[](void*, const WriteNotice& notice) {
                     if (notice.event == WriteEvent::kCopied)
                       throw std::bad_alloc();
                   },
                   nullptr};
  for (bool dest_exists : {true, false}) {
    WriteFile(Path("dst"), before);
    const std::string dest = dest_exists ? "dst" : "new";
    EXPECT_THROW(Splice(0, 8, 3 << 20, dest_exists, dest, &throwing), std::bad_alloc);
    if (dest_exists) {
      EXPECT_TRUE(ReadFile(Path("dst")) == before) << "not put back";
    } else {
      EXPECT_FALSE(fs::exists(Path("new")));
    }
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGQUIT, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "interrupts still caught";
  }
}

TEST_F(WriteBackTest, AnInterruptAtTheCommitLeavesThePatchAndEndsTheProcessOnlyAfterTheCaller) {
  // The interrupt comes once nothing is undone any more: the watcher is told that the patch
  // stands, the caller still learns of the success, and the process ends by the signal only when
  // the caller lets the interrupts through.
  WriteFile(Path("src"), "0123456789");
  unnamed_refused = true;
  interrupt_at_link = true;
  auto splice_then_release = [this] {
    Watcher watcher{[](void*, const WriteNotice& notice) {
                      if (notice.event == WriteEvent::kInterruptedAfterCommit)
                        fputs("told\n", stderr);
                    },
                    nullptr};
    WriteBackResult written = Splice(0, 2, 10, false, "new", &watcher);
    fputs(written.outcome.ending == Ending::kWritten ? "written\n" : "not written\n", stderr);
    platform::ReleaseInterrupts();
    fputs("still running\n", stderr);
    _exit(0);
  };
  EXPECT_EXIT(splice_then_release(), ::testing::KilledBySignal(SIGINT), "^told\nwritten\n$");
  EXPECT_EQ(ReadFile(Path("new")), std::string(2, '\0') + "0123456789");
}

// A splice of `length` bytes from `from`'s `src_pos` to `to`'s `dst_pos` (two existing files, or
// one), with `act` told each step's count done and `told` every other notice as it comes.
WriteBackResult SpliceActing(const fs::path& from, int64_t src_pos, const fs::path& to,
                             int64_t dst_pos, int64_t length,
                             const std::function<void(int64_t done)>& act,
                             const std::function<void(const WriteNotice&)>& told = nullptr) {
  struct Context {
    const std::function<void(int64_t)>& act;
    const std::function<void(const WriteNotice&)>& told;
  } context{act, told};
  Watcher watcher{[](void* c, const WriteNotice& notice) {
                    auto* held = static_cast<Context*>(c);
                    if (notice.event == WriteEvent::kCopied)
                      held->act(notice.value);
                    else if (held->told)
                      held->told(notice);
                  },
                  &context};
  CopyRequest request{from.string(), src_pos, to.string(), dst_pos, length};
  Source source = OpenSourceFile(from.string(), request);
  SplicePlan plan = PlanSplice(request, source.start, source.size);
  return WriteBack(plan, source, OpenDestination(to.string(), true), &watcher);
}

// [first, last] of the bytes that differ between `before` and `after`, over the shorter of the
// two; {-1, -1} where none does.
std::pair<int64_t, int64_t> Changed(const std::string& before, const std::string& after) {
  const size_t size = std::min(before.size(), after.size());
  int64_t first = -1, last = -1;
  for (size_t i = 0; i < size; ++i) {
    if (before[i] != after[i]) {
      if (first < 0)
        first = static_cast<int64_t>(i);
      last = static_cast<int64_t>(i);
    }
  }
  return {first, last};
}

constexpr int64_t kMiB = 1 << 20;

TEST_F(WriteBackTest, WhatAnEndBeforeTheCommitLeftIsToldAsTheBytesThatChanged) {
  // Ended part-way, on a file system that shares no blocks: the range a notice tells is exactly
  // the bytes that differ from before, whichever way the copy went and whatever end the growth
  // was cut back to. An interrupt ends the process once the undo is done, so each case runs in a
  // child of its own, which notes what it is told in a file as it is told.
  SKIP_UNLESS_ROOT("mount a tmpfs, which shares no blocks");
  Tmpfs tmp(Path("tmp"), "size=512m");
  ASSERT_TRUE(tmp.mounted);
  struct Case {
    const char* name;
    int64_t before_size;  // the destination's, a Pattern
    bool one_file;        // the run moves within the destination; else it comes from "src", a
                          // Pattern moved by a byte, which differs from it everywhere
    int64_t src_pos, dst_pos, length;
    int64_t end_at;    // the count done after which the write-back is ended
    bool interrupted;  // ended by an interrupt; else every change is refused from then on
    WriteEvent event;
    int64_t first_changed, last_changed;  // what differs from before, as the case is laid out
    int64_t size_after;
  };
  const Case cases[] = {
      // Over the bound, not kept, grown: the growth is cut back, and the range stops at the old
      // end.
      {.name = "a run over the bound that grows the file, interrupted past the old end",
       .before_size = 65 * kMiB,
       .one_file = false,
       .src_pos = 0,
       .dst_pos = 0,
       .length = 67 * kMiB,
       .end_at = 66 * kMiB,
       .interrupted = true,
       .event = WriteEvent::kRunWritten,
       .first_changed = 0,
       .last_changed = 65 * kMiB - 1,
       .size_after = 65 * kMiB},
      // From the back within one file, not kept: three steps are written, at the run's end.
      {.name = "a backward run over the bound, interrupted after three steps",
       .before_size = 72 * kMiB,
       .one_file = true,
       .src_pos = 0,
       .dst_pos = 4 * kMiB + 1,
       .length = 68 * kMiB - 1,
       .end_at = 3 * kMiB,
       .interrupted = true,
       .event = WriteEvent::kRunWritten,
       .first_changed = 69 * kMiB,
       .last_changed = 72 * kMiB - 1,
       .size_after = 72 * kMiB},
      // From the back within one file, kept, and the put-back refused: the steps written, at the
      // run's end, differ, not the whole range kept. The run has a journal, so each step starts
      // on a block's edge: the first two fall a block short of 2 MiB, and a third is written.
      {.name = "a backward run whose put-back is refused after three steps",
       .before_size = 8 * kMiB,
       .one_file = true,
       .src_pos = 0,
       .dst_pos = kMiB + 1,
       .length = 6 * kMiB,
       .end_at = 2 * kMiB,
       .interrupted = false,
       .event = WriteEvent::kNotPutBack,
       .first_changed = 4 * kMiB + 4096,
       .last_changed = 7 * kMiB,
       .size_after = 8 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = tmp.path / "dst", from = c.one_file ? dest : tmp.path / "src",
                   told = Path("told");
    const std::string before = Pattern(static_cast<size_t>(c.before_size));
    WriteFile(dest, before);
    if (!c.one_file)
      WriteFile(from, Pattern(static_cast<size_t>(c.length + 1)).substr(1));
    WriteFile(told, "");
    auto splice = [&] {
      std::string said;
      WriteBackResult result = SpliceActing(
          from, c.src_pos, dest, c.dst_pos, c.length,
          [&](int64_t done) {
            if (done < c.end_at)
              return;
            if (c.interrupted)
              raise(SIGINT);
            else
              changes_refused = true;
          },
          [&](const WriteNotice& notice) {
            said += std::to_string(static_cast<int>(notice.event)) + " " +
                    std::to_string(notice.first) + " " + std::to_string(notice.last) + "\n";
            WriteFile(told, said);
          });
      changes_refused = false;
      fputs(result.outcome.ending == Ending::kWriteFailed ? "failed\n" : "not failed\n", stderr);
      _exit(0);
    };
    if (c.interrupted) {
      EXPECT_EXIT(splice(), ::testing::KilledBySignal(SIGINT), "");
    } else {
      EXPECT_EXIT(splice(), ::testing::ExitedWithCode(0), "^failed\n$");
    }
    const std::string after = ReadFile(dest);
    EXPECT_EQ(static_cast<int64_t>(after.size()), c.size_after);
    const std::pair<int64_t, int64_t> changed = Changed(before, after);
    EXPECT_EQ(changed, std::make_pair(c.first_changed, c.last_changed))
        << "the case no longer shows the fault";
    // A run not kept has no journal either, which is said before it is written; one whose
    // put-back failed leaves its journal for the next run, which is said last.
    auto plain = [](WriteEvent event) {
      return std::to_string(static_cast<int>(event)) + " 0 0\n";
    };
    EXPECT_EQ(ReadFile(told),
              (c.event == WriteEvent::kRunWritten ? plain(WriteEvent::kNotJournaled) : "") +
                  std::to_string(static_cast<int>(c.event)) + " " + std::to_string(changed.first) +
                  " " + std::to_string(changed.second) + "\n" +
                  (c.event == WriteEvent::kNotPutBack ? plain(WriteEvent::kJournalKept) : ""));
  }
}

TEST_F(WriteBackTest, ACutBetweenStepsIsNeverReportedWritten) {
  // Another program that ignores the lock cuts the destination between two steps of the copy or
  // after its last one, to a size still past the run's end, or to nothing and grows it back to
  // its size at once, or does that while the last step's write is under way, which then lands
  // past the cut and holds the last byte again: the run is not there whole, and the write-back
  // fails as cut, never reports it written. Grown back, the file keeps the size the other program
  // gave it, and only the bytes below the cut are put back. On tmpfs (as on ext4, xfs and btrfs)
  // the bytes written count as data at once, so the hole the cut left shows. A sparse run's own
  // holes, which the copy leaves unwritten, are no such sign.
  SKIP_UNLESS_ROOT("mount a tmpfs, where written bytes count as data at once");
  Tmpfs tmp(Path("tmp"), "size=256m");
  ASSERT_TRUE(tmp.mounted);
  const fs::path src = tmp.path / "src", dest = tmp.path / "dst";
  constexpr int64_t kRun = 20 * kMiB, kSize = 32 * kMiB;  // three steps: 8, 16 and 20 MiB done
  struct Case {
    const char* name;
    int64_t cut_at;   // the count done after which the file is cut; -1: never
    int64_t cut_to;   // the size it is cut to
    bool grown_back;  // and then grown back to its size
    bool sparse;      // the source holds a hole in its middle, over a hole of the destination
    bool in_flight;   // cut and grown back while the next step's write is under way
    Ending ending;
    uint64_t where;  // the size the cut is told at
  };
  const Case cases[] = {
      {.name = "cut after the last step to a size past the run's end",
       .cut_at = kRun,
       .cut_to = 24 * kMiB,
       .grown_back = false,
       .sparse = false,
       .in_flight = false,
       .ending = Ending::kWriteFailed,
       .where = 24 * kMiB},
      {.name = "cut to nothing and grown back between two steps",
       .cut_at = 8 * kMiB,
       .cut_to = 0,
       .grown_back = true,
       .sparse = false,
       .in_flight = false,
       .ending = Ending::kWriteFailed,
       .where = 0},
      {.name = "cut to nothing and grown back after the last step",
       .cut_at = kRun,
       .cut_to = 0,
       .grown_back = true,
       .sparse = false,
       .in_flight = false,
       .ending = Ending::kWriteFailed,
       .where = 0},
      {.name = "cut to 8 MiB and grown back while the last step is written",
       .cut_at = 16 * kMiB,
       .cut_to = 8 * kMiB,
       .grown_back = true,
       .sparse = false,
       .in_flight = true,
       .ending = Ending::kWriteFailed,
       .where = 8 * kMiB},
      {.name = "a sparse run cut to 4 MiB and grown back while its step past the hole is written",
       .cut_at = 12 * kMiB,
       .cut_to = 4 * kMiB,
       .grown_back = true,
       .sparse = true,
       .in_flight = true,
       .ending = Ending::kWriteFailed,
       .where = 4 * kMiB},
      {.name = "a sparse run over a hole, not cut",
       .cut_at = -1,
       .cut_to = 0,
       .grown_back = false,
       .sparse = true,
       .in_flight = false,
       .ending = Ending::kWritten,
       .where = 0},
  };
  // A build that cannot ask the file system for its holes checks by size alone.
  WriteFile(dest, "");
  const bool holes_tell = platform::WritesShowAsData(platform::OpenExisting(dest.string()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.grown_back && !holes_tell)
      continue;
    WriteFile(src, Pattern(static_cast<size_t>(kRun)));
    WriteFile(dest, std::string(static_cast<size_t>(kSize), 'd'));
    if (c.sparse) {
      // A hole of 4 MiB in the middle of each, where the run lands on the destination's.
      for (const fs::path& path : {src, dest}) {
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 8 * kMiB, 4 * kMiB), 0);
        close(fd);
      }
    }
    WriteBackResult result = SpliceActing(src, 0, dest, 0, kRun, [&](int64_t done) {
      if (done != c.cut_at)
        return;
      if (c.in_flight) {
        grown_back_to = kSize;
        cut_in_next_write = c.cut_to;
        return;
      }
      EXPECT_EQ(truncate(dest.c_str(), c.cut_to), 0);
      if (c.grown_back) {
        EXPECT_EQ(truncate(dest.c_str(), kSize), 0);
      }
    });
    EXPECT_EQ(result.outcome.ending, c.ending);
    if (c.ending == Ending::kWriteFailed) {
      EXPECT_EQ(result.outcome.cause, Cause::kCutShort);
      EXPECT_EQ(result.outcome.where, c.where);
      if (c.grown_back) {
        const std::string after = ReadFile(dest);
        const size_t cut = static_cast<size_t>(c.where);
        EXPECT_EQ(after.size(), static_cast<size_t>(kSize)) << "not left at its size";
        EXPECT_TRUE(after.substr(0, cut) == std::string(cut, 'd')) << "not put back below the cut";
        // What the other program grew it by, up to a write that was under way at the cut.
        const size_t grown_end = static_cast<size_t>(c.in_flight ? c.cut_at : kSize);
        EXPECT_TRUE(after.substr(cut, grown_end - cut) == std::string(grown_end - cut, '\0'))
            << "put back into what the other program cut away";
      }
    } else {
      std::string want =
          Pattern(static_cast<size_t>(kRun)) + std::string(static_cast<size_t>(kSize - kRun), 'd');
      want.replace(8 * kMiB, 4 * kMiB, std::string(4 * kMiB, '\0'));
      EXPECT_TRUE(ReadFile(dest) == want) << "not written";
    }
  }
}

// Where a file system makes no file without a name, a fresh file has a passing name instead; the
// tests of fresh files take both ways where the build has both.
class FreshFileTest : public WriteBackTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    WriteBackTest::SetUp();
    unnamed_refused = GetParam();
  }
};

INSTANTIATE_TEST_SUITE_P(UnnamedFiles, FreshFileTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& refused) {
                           return refused.param ? "refused" : "made_where_the_system_can";
                         });

TEST_P(FreshFileTest, HasAtMostAPassingNameUntilItIsPublished) {
  // Published, it has the mode an ordinary create gives it (0666 less the umask).
  mode_t umask_before = umask(027);
  platform::FreshFile fresh = Fresh(Path("new"), "fresh");
  if (GetParam() || !SPLICANT_HAVE_O_TMPFILE) {
    EXPECT_FALSE(fresh.passing.empty());
  }
  // Nothing under its name while it is written: no name at all, or a passing one of the tool's
  // own beside it, which a person can tell for what it is.
  if (fresh.passing.empty()) {
    EXPECT_EQ(Tree(dir_), Files{});
  } else {
    std::string passing = fs::path(fresh.passing).filename().string();
    EXPECT_TRUE(std::regex_match(passing, std::regex(R"(\.splicant-[A-Za-z0-9]{6}\.tmp)")))
        << passing;
    EXPECT_EQ(fs::path(fresh.passing).parent_path(), dir_);
    EXPECT_EQ(Tree(dir_), (Files{{passing, "fresh"}}));
  }
  EXPECT_TRUE(platform::Publish(fresh));
  EXPECT_TRUE(fresh.passing.empty());
  EXPECT_TRUE(fresh.file.Close());
  EXPECT_EQ(Tree(dir_), (Files{{"new", "fresh"}}));
  struct stat st;
  ASSERT_EQ(lstat(Path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  umask(umask_before);
}

TEST_P(FreshFileTest, IsNeverPublishedOverWhatTookTheNameAndADiscardRemovesOnlyThePassingName) {
  struct Taker {
    const char* what;
    std::function<void(const fs::path&)> take;
  };
  const Taker takers[] = {
      {.what = "a file", .take = [](const fs::path& name) { WriteFile(name, "theirs"); }},
      {.what = "a link to a file",
       .take =
           [](const fs::path& name) { fs::create_symlink(name.parent_path() / "victim", name); }},
      {.what = "a link that leads nowhere",
       .take =
           [](const fs::path& name) { fs::create_symlink(name.parent_path() / "nowhere", name); }},
      {.what = "a directory", .take = [](const fs::path& name) { fs::create_directory(name); }},
  };
  for (const Taker& taker : takers) {
    SCOPED_TRACE(taker.what);
    fs::remove_all(Path("new"));
    WriteFile(Path("victim"), "keep");
    platform::FreshFile fresh = Fresh(Path("new"), "mine");
    Files fresh_alone = Entries(dir_);
    taker.take(Path("new"));
    Files taken = Entries(dir_);
    EXPECT_FALSE(platform::Publish(fresh));
    EXPECT_EQ(Entries(dir_), taken) << "a failed publish changed something";
    platform::Discard(fresh);
    EXPECT_TRUE(fresh.file.Close());
    // Their entry as they left it, and nothing of the fresh file, under any name.
    for (const auto& [name, what] : fresh_alone) {
      if (name != "victim")
        taken.erase(name);
    }
    EXPECT_EQ(Entries(dir_), taken);
    EXPECT_EQ(ReadFile(Path("victim")), "keep");
  }
}

TEST_F(WriteBackTest, WithoutHardLinksAFreshFileIsNamedWithoutReplacingAnything) {
  // FAT makes no file without a name and has no hard links; there the passing name becomes the
  // name by a rename that never replaces, where the system has one. Where it has none (exFAT and
  // FAT through their FUSE drivers, or a build without the call), the fresh file is made under
  // its name from the start, exclusively, and removed when given up while the name leads to it.
  constexpr bool kRenameNeverReplacing = SPLICANT_HAVE_RENAMEAT2 || SPLICANT_HAVE_RENAMEX_NP;
  fs::path where = dir_;
  unnamed_refused = true;
  links_refused = true;
  for (bool renames : {true, false}) {
    SCOPED_TRACE(renames ? "FAT" : "exFAT through FUSE");
    renames_refused = !renames;
    const bool under_name = !renames || !kRenameNeverReplacing;

    platform::FreshFile fresh = Fresh(where / "new", "mine");
    EXPECT_EQ(fresh.passing.empty(), under_name);
    EXPECT_EQ(fresh.under_name, under_name);
    EXPECT_TRUE(platform::Publish(fresh));
    EXPECT_TRUE(fresh.file.Close());
    EXPECT_EQ(Tree(where), (Files{{"new", "mine"}}));

    // Given up: nothing is left under any name.
    fs::remove(where / "new");
    fresh = Fresh(where / "new", "mine");
    EXPECT_TRUE(platform::Discard(fresh));
    fresh.file.Close();
    EXPECT_EQ(Tree(where), Files{});

    // Another program takes the name (removing the tool's file first, where it stood there): it
    // is not named over theirs, and theirs stays when the fresh file is given up.
    fresh = Fresh(where / "new", "mine");
    fs::remove(where / "new");
    WriteFile(where / "new", "theirs");
    EXPECT_FALSE(platform::Publish(fresh));
    EXPECT_TRUE(platform::Discard(fresh));
    fresh.file.Close();
    EXPECT_EQ(Tree(where), (Files{{"new", "theirs"}}));
    fs::remove(where / "new");
  }
}

}  // namespace
