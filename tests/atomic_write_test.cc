// A run told to outlast a power cut (SPLICANT_DURABLE=1) over bytes the file already holds, on a
// file system that writes a block holding the whole run in one write that lands whole or not at
// all (xfs here), is written so, and no journal is made beside the file. A run that grows the
// file, and one on a file system without such writes (ext4), still get their journal. Each row
// drives the real binary on a real file system in an image, while inotify watches the
// destination's directory for every name made in it: a journal made and removed again within
// the run shows there, whatever the directory holds afterwards. The atomic write's failures are
// played in this program's own write-back, its call to the system stood in for: refused, failed
// before or after the block landed, and an interrupt once it is written.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dialogue.h"
#include "files.h"
#include "plan.h"
#include "process.h"
#include "scratch.h"
#include "stream.h"
#include "write_back.h"

namespace {

// How the next atomic write of this program is played (RWF_ATOMIC, 0x40, among its flags; one
// write only, the next goes through): as the system gives it, refused as a file system without
// atomic writes refuses it, or failed with EIO before or after the block landed.
enum class Play { kAsIs, kRefused, kFailedBefore, kFailedAfter };
std::atomic<Play> next_atomic_write{Play::kAsIs};

}  // namespace

// Stands in for the C library's pwritev2 in this test program.
extern "C" ssize_t pwritev2(int fd, const struct iovec* parts, int count, off_t offset, int flags) {
  const Play play = (flags & 0x40) != 0 ? next_atomic_write.exchange(Play::kAsIs) : Play::kAsIs;
  if (play == Play::kRefused || play == Play::kFailedBefore) {
    errno = play == Play::kRefused ? EOPNOTSUPP : EIO;
    return -1;
  }
  const auto written =
      static_cast<ssize_t>(syscall(SYS_pwritev2, fd, parts, count, offset, 0, flags));
  if (play == Play::kFailedAfter && written >= 0) {
    errno = EIO;
    return -1;
  }
  return written;
}

namespace {

std::string Hex(int64_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(n));
  return text;
}

// The names made in a directory (created, or moved in) while it is watched.
class NamesMade {
 public:
  explicit NamesMade(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    watching_ = fd_ >= 0 && inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
  }
  ~NamesMade() {
    if (fd_ >= 0)
      close(fd_);
  }
  NamesMade(const NamesMade&) = delete;
  NamesMade& operator=(const NamesMade&) = delete;

  bool watching() const { return watching_; }

  // Every name made since the watch began, in the order made.
  std::vector<std::string> Names() {
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = read(fd_, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0)
          names_.emplace_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names_;
  }

 private:
  int fd_;
  bool watching_ = false;
  std::vector<std::string> names_;
};

// Whether the file system of `path` tells of atomic writes for it (statx's STATX_WRITE_ATOMIC,
// asked through the raw call, as C libraries older than the kernels that answer it lack the
// question and its fields): the least unit, at byte 0xa8 of the answer, and the flag among the
// attributes, STATX_ATTR_WRITE_ATOMIC.
bool TellsOfAtomicWrites(const fs::path& path) {
  constexpr unsigned kWriteAtomic = 0x00010000U;
  alignas(8) unsigned char answer[256] = {};
  if (syscall(SYS_statx, AT_FDCWD, path.c_str(), 0, kWriteAtomic, answer) != 0)
    return false;
  uint32_t mask = 0, least = 0;
  uint64_t attributes = 0;
  std::memcpy(&mask, answer, sizeof mask);
  std::memcpy(&attributes, answer + 0x08, sizeof attributes);
  std::memcpy(&least, answer + 0xa8, sizeof least);
  return (mask & kWriteAtomic) != 0 && (attributes & 0x00400000ULL) != 0 && least > 0;
}

// Where the run's bytes come from: a file, or a FIFO, whose run the tool holds in memory.
enum class From { kFile, kFifo };

struct AtomicRow {
  std::string name;
  ImageFs fs;
  int64_t old_size, at, length;
  From from;
  // A journal is to be made beside the destination, even where the file system writes the run
  // atomically; where it does not, or the build does not ask it to, every row makes one.
  bool journal;
};

void PrintTo(const AtomicRow& row, std::ostream* os) {
  *os << row.name;
}

class AtomicWriteTest : public ScratchTest, public testing::WithParamInterface<AtomicRow> {};

TEST_P(AtomicWriteTest, DurableRunMakesAJournalOnlyWhereNoAtomicWriteHoldsIt) {
  const AtomicRow& row = GetParam();
  if (UnderWine())
    GTEST_SKIP() << "the rows watch a Linux file system's directory, which the Windows build "
                    "under Wine keeps no journal in";
  SKIP_UNLESS_ROOT("attach loop devices and mount file systems");
  if (std::string why = ImageUnavailable(row.fs); !why.empty())
    GTEST_SKIP() << why;
  // The smallest each file system takes here (mkfs.xfs refuses less than 300 MiB).
  ImageMount disk(row.fs, Path("fs.img"), Path("mnt"), row.fs == ImageFs::kXfs ? 300 : 64);
  ASSERT_TRUE(disk.mounted);

  const std::string old = Pattern(static_cast<size_t>(row.old_size));
  // The run's bytes differ from the old ones at every offset they land on.
  std::string run = Pattern(static_cast<size_t>(row.length) + 1).substr(1);
  for (char& c : run)
    c = static_cast<char>(~c);
  std::string want = old;
  want.resize(std::max(old.size(), static_cast<size_t>(row.at) + run.size()));
  want.replace(static_cast<size_t>(row.at), run.size(), run);
  ASSERT_TRUE(WriteDurably(disk.path / "target.bin", old));
  const std::vector<std::string> before = Entries(disk.path);
  const bool atomic = SPLICANT_HAVE_ATOMIC_WRITE && TellsOfAtomicWrites(disk.path / "target.bin");
  if (!atomic)
    std::printf(
        "%s: no atomic write here (%s): the journal is expected\n", row.name.c_str(),
        SPLICANT_HAVE_ATOMIC_WRITE ? "the file system tells of none" : "the build asks for none");

  std::string source = "source.bin";
  std::optional<Feeder> feeder;
  if (row.from == From::kFile) {
    WriteFile(Path(source), run);
  } else {
    source = "source.fifo";
    ASSERT_EQ(mkfifo(Path(source).c_str(), 0600), 0);
    // Opened for reading and writing, the FIFO's end opens at once whether the tool ever opens
    // its own or not; it is closed once the tool has taken every byte (or has not for 30 s),
    // as the bytes still in it would go with the last end.
    int writer = open(Path(source).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    feeder.emplace(writer, run, [writer] {
      int left = 1;
      for (int waited = 0; waited < 30000 && left > 0 && ioctl(writer, FIONREAD, &left) == 0;
           ++waited)
        Sleep(1);
    });
  }
  ChildOptions options =
      OptionsIn(dir_.string(), {source, "0", "mnt/target.bin", Hex(row.at), Hex(row.length)});
  options.environment.push_back({"SPLICANT_DURABLE", "1"});
  NamesMade made(disk.path);
  ASSERT_TRUE(made.watching());
  const Result result = RunTool(options, "y\n");
  if (feeder)
    feeder->Join();

  EXPECT_EQ(result.out, Buffering(source, row.length) + Buffering("mnt/target.bin", row.old_size) +
                            Prompt("mnt/target.bin", row.length, row.at) +
                            Writing(want.size(), "mnt/target.bin"));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(ReadFile(disk.path / "target.bin") == want)
      << "the destination does not hold the run at its place and its other bytes as they were";
  const std::vector<std::string> names = made.Names();
  const bool journaled =
      std::find(names.begin(), names.end(), ".target.bin.splicant-journal") != names.end();
  const bool expected = row.journal || !atomic;
  EXPECT_EQ(journaled, expected) << (expected ? "no journal was made beside the destination"
                                              : "a journal was made beside the destination");
  EXPECT_EQ(Entries(disk.path), before) << "the run left a name beside the destination";
}

// Written atomically, a durable run needs no journal: where none could stand beside the file
// (here a name too long for the journal's), a terminal is not told before the question that
// the run will be refused, and it is not.
TEST_F(ScratchTest, AnAtomicWriteNeedsNoRoomForAJournal) {
  if (UnderWine())
    GTEST_SKIP() << "the Windows build writes nothing atomically";
  SKIP_UNLESS_ROOT("attach loop devices and mount file systems");
  if (std::string why = ImageUnavailable(ImageFs::kXfs); !why.empty())
    GTEST_SKIP() << why;
  ImageMount disk(ImageFs::kXfs, Path("fs.img"), Path("mnt"), 300);
  ASSERT_TRUE(disk.mounted);
  const std::string name = std::string(240, 'n') + ".bin";  // its journal's name: 262 bytes
  const std::string old = Pattern(64 << 10);
  ASSERT_TRUE(WriteDurably(disk.path / name, old));
  if (!SPLICANT_HAVE_ATOMIC_WRITE || !TellsOfAtomicWrites(disk.path / name))
    GTEST_SKIP() << "no atomic write here: such a run is refused, as the end-to-end rows show";
  const std::string run(64, 'r');
  WriteFile(Path("source.bin"), run);
  ChildOptions options = OptionsIn(dir_.string(), {"source.bin", "0", "mnt/" + name, "200"});
  options.environment.push_back({"SPLICANT_DURABLE", "1"});
  options.stderr_on_terminal = true;
  const Result result = RunTool(options, "y\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(Unfolded(result.err).find("journal"), std::string::npos) << result.err;
  std::string want = old;
  want.replace(0x200, run.size(), run);
  EXPECT_TRUE(ReadFile(disk.path / name) == want);
}

constexpr int64_t kMiB = int64_t{1} << 20;

std::vector<AtomicRow> AtomicRows() {
  return {
      // The typical patch: 64 bytes within one 4 KiB block.
      {.name = "xfs_within_one_block",
       .fs = ImageFs::kXfs,
       .old_size = kMiB,
       .at = 0x200,
       .length = 64,
       .from = From::kFile,
       .journal = false},
      // Across a 4 KiB boundary: the 8 KiB block at 0 holds it.
      {.name = "xfs_across_two_blocks",
       .fs = ImageFs::kXfs,
       .old_size = kMiB,
       .at = 0xfe0,
       .length = 64,
       .from = From::kFile,
       .journal = false},
      // A run held in memory, in a block past the file's first.
      {.name = "xfs_from_a_fifo",
       .fs = ImageFs::kXfs,
       .old_size = kMiB,
       .at = 0x3210,
       .length = 0x234,
       .from = From::kFifo,
       .journal = false},
      // Past the old end, within the 4 KiB block the file ends in: the growth is no atomic
      // write's.
      {.name = "xfs_growing",
       .fs = ImageFs::kXfs,
       .old_size = 0x1800,
       .at = 0x1700,
       .length = 0x200,
       .from = From::kFile,
       .journal = true},
      // No atomic writes there.
      {.name = "ext4_within_one_block",
       .fs = ImageFs::kExt4,
       .old_size = kMiB,
       .at = 0x200,
       .length = 64,
       .from = From::kFile,
       .journal = true},
  };
}

INSTANTIATE_TEST_SUITE_P(Runs, AtomicWriteTest, testing::ValuesIn(AtomicRows()),
                         [](const testing::TestParamInfo<AtomicRow>& row) {
                           return row.param.name;
                         });

// The write-back of a durable 64-byte run at 0x1ff0 of a 64 KiB file on xfs, across two pages of
// the 8 KiB block at 0x0, its atomic write played as each case says; each runs in a child of its
// own, as an interrupt ends the process once the undo is done. However the write failed, the file
// is left wholly as it was, and a refusal with nothing written makes the journal after all.
class AtomicWriteBackTest : public ScratchTest {};

TEST_F(AtomicWriteBackTest, AFailedAtomicWriteLeavesTheFileWhollyAsItWas) {
  if (!SPLICANT_HAVE_ATOMIC_WRITE)
    GTEST_SKIP() << "the build asks for no atomic write";
  SKIP_UNLESS_ROOT("attach a loop device and mount xfs");
  if (std::string why = ImageUnavailable(ImageFs::kXfs); !why.empty())
    GTEST_SKIP() << why;
  ImageMount disk(ImageFs::kXfs, Path("fs.img"), Path("mnt"), 300);
  ASSERT_TRUE(disk.mounted);
  const fs::path dest = disk.path / "target.bin", source = Path("source.bin");
  const std::string old = Pattern(64 << 10);
  std::string run = Pattern(65).substr(1);
  for (char& c : run)
    c = static_cast<char>(~c);
  std::string patched = old;
  patched.replace(0x1ff0, run.size(), run);
  WriteFile(source, run);
  WriteFile(dest, old);
  if (!TellsOfAtomicWrites(dest))
    GTEST_SKIP() << "this kernel tells of no atomic writes on xfs";

  struct Case {
    const char* name;
    Play play;
    bool interrupt;    // an interrupt comes once the block is written
    const char* told;  // how the write-back ended, as the child says it
    bool patched;      // the file holds the run afterwards; else as it was
    bool journal;      // a journal was made beside it
  };
  const Case cases[] = {
      {"refused at the write", Play::kRefused, false, "written", true, true},
      {"failed with nothing written", Play::kFailedBefore, false, "write failed", false, false},
      {"failed once the block landed", Play::kFailedAfter, false, "write failed", false, false},
      {"interrupted once the block is written", Play::kAsIs, true, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteDurably(dest, old));
    NamesMade made(disk.path);
    ASSERT_TRUE(made.watching());
    auto splice = [&] {
      CopyRequest request{source.string(), 0, dest.string(), 0x1ff0, 64};
      OpenedFile from;
      Destination to{dest.string(), Destination::ToMake{}};
      if (!OpenExistingFile(source.string(), from) ||
          !OpenExistingFile(dest.string(), to.state.emplace<Destination::Existing>().opened))
        _exit(2);
      Source taken = TakeStream(std::move(from), request).source;
      SplicePlan plan = PlanSplice(request, taken.start, taken.size);
      plan.durable = true;
      Watcher watcher{[](void* interrupt, const WriteNotice& notice) {
                        if (notice.event == WriteEvent::kCopied && *static_cast<bool*>(interrupt))
                          raise(SIGINT);
                      },
                      const_cast<bool*>(&c.interrupt)};
      next_atomic_write = c.play;
      const WriteBackResult result = WriteBack(plan, taken, std::move(to), &watcher);
      fputs(result.outcome.ending == Ending::kWritten       ? "written\n"
            : result.outcome.ending == Ending::kWriteFailed ? "write failed\n"
                                                            : "ended otherwise\n",
            stderr);
      _exit(0);
    };
    if (c.interrupt)
      EXPECT_EXIT(splice(), ::testing::KilledBySignal(SIGINT), "");
    else
      EXPECT_EXIT(splice(), ::testing::ExitedWithCode(0), std::string("^") + c.told + "\n$");
    EXPECT_TRUE(ReadFile(dest) == (c.patched ? patched : old))
        << (c.patched ? "the run is not all written" : "the file is not as it was");
    const std::vector<std::string> names = made.Names();
    EXPECT_EQ(std::find(names.begin(), names.end(), ".target.bin.splicant-journal") != names.end(),
              c.journal);
    EXPECT_EQ(Entries(disk.path), std::vector<std::string>{"target.bin"});
  }
}

}  // namespace
