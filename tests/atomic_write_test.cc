// A run told to outlast a power cut (SPLICANT_DURABLE=1) over bytes the file already holds, on a
// file system that writes a block holding the whole run in one write that lands whole or not at
// all (xfs here), is written so, and no journal is made beside the file. A run that grows the
// file, and one on a file system without such writes (ext4), still get their journal. Each row
// drives the real binary on a real file system in an image, while inotify watches the
// destination's directory for every name made in it: a journal made and removed again within
// the run shows there, whatever the directory holds afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dialogue.h"
#include "process.h"
#include "scratch.h"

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

}  // namespace
