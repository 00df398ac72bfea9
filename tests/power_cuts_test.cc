// A run cut off by a power cut: the tool killed at a random moment of its run, then the disk under
// the destination's file system losing a random part of what had not been flushed to it, as a
// disk's cache does when its power goes (VolatileDisk), then the file system's own recovery.
// However the cut fell, once the next run has looked at the destination it must hold its old bytes
// or its new ones, wholly, with nothing the tool made left beside it, and a run that said it had
// written the file must not have its bytes taken back. A run told to flush as it goes
// (SPLICANT_DURABLE=1) is held to that. A run not told to flush may lose its bytes at a cut: its
// rows count what the cuts left and hold it to nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "dialogue.h"
#include "process.h"
#include "scratch.h"

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// The seed of the kills' moments and of the cuts' coins: SPLICANT_TEST_CUT_SEED where set, to go
// through the same cuts again, else a fresh one. Each row prints the one it drew with.
uint64_t Seed() {
  if (const char* set = getenv("SPLICANT_TEST_CUT_SEED"))
    return std::strtoull(set, nullptr, 10);
  return std::random_device()();
}

std::string Hex(int64_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(n));
  return text;
}

// The sizes of a row: the destination's old size, the run's length and where it lands (odd, so
// that no write of it lines up with a block).
struct Shape {
  int64_t old_size, length, at;
};
// A run over data inside the file.
constexpr Shape kOverData{.old_size = 8 * kMiB, .length = 3 * kMiB, .at = 0x234567};
// A run that ends past the old end: the file grows by 2 MiB.
constexpr Shape kGrowing{.old_size = 4 * kMiB, .length = 3 * kMiB, .at = 0x2fffff};
// A run within one 16 KiB block, over two of its pages and into a third: on xfs, written by one
// atomic write without a journal.
constexpr Shape kInOneBlock{.old_size = 8 * kMiB, .length = 0x2000, .at = 0x234567};

// Sends what the kernel holds unwritten of the file at `path`, if there is one, to the disk without
// a flush, as its own write-back may have before the power went: there it waits in the disk's
// cache, of which the cut keeps a random part.
void WriteBackUnflushed(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  sync_file_range(fd, 0, 0,
                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  close(fd);
}

// What the destination holds after a cut and the run that came next, against the two states it
// may be in.
struct Found {
  bool old_bytes = false, new_bytes = false;
  bool torn() const { return !old_bytes && !new_bytes; }
};

// One row's splice, driven again and again on the same destination on the disk at `where`.
class Splice {
 public:
  Splice(const fs::path& where, const fs::path& source, Shape shape, bool durable)
      : where_(where),
        dest_(where / "target.bin"),
        args_{source.string(), "0", "target.bin", Hex(shape.at), Hex(shape.length)},
        durable_(durable),
        old_(Pattern(static_cast<size_t>(shape.old_size))) {
    // The run's bytes differ from the old ones at every offset they land on.
    std::string run = Pattern(static_cast<size_t>(shape.length) + 1).substr(1);
    for (char& c : run)
      c = static_cast<char>(~c);
    WriteFile(source, run);
    new_ = old_;
    new_.resize(std::max(old_.size(), static_cast<size_t>(shape.at) + run.size()));
    new_.replace(static_cast<size_t>(shape.at), run.size(), run);
    told_ = Writing(new_.size(), "target.bin");
    before_ = Entries(where_);
    before_.push_back(dest_.filename().string());
    std::sort(before_.begin(), before_.end());
  }

  // The destination with its old bytes again and nothing beside it that the row did not find
  // there, flushed with its directory: a cut takes nothing of them, and no journal a cut left
  // stands in the next run's way.
  bool Restore() {
    std::error_code ignored;
    for (const std::string& name : Left())
      fs::remove_all(where_ / name, ignored);
    return WriteDurably(dest_, old_);
  }

  ChildOptions Options() const {
    ChildOptions options = OptionsIn(where_.string(), args_);
    if (durable_)
      options.environment.push_back({"SPLICANT_DURABLE", "1"});
    return options;
  }

  // The run answered "y" and left to end; how long it took from the answer to its end.
  std::chrono::microseconds Whole() {
    EXPECT_TRUE(Restore());
    Child child(Options());
    EXPECT_TRUE(ReadToQuestion(child, 60));
    auto start = std::chrono::steady_clock::now();
    child.Send("y\n");
    EXPECT_EQ(child.Finish(), 0) << child.out() << child.err();
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(child.out().ends_with(told_)) << child.out();
    EXPECT_TRUE(ReadFile(dest_) == new_) << "an uninterrupted run did not give the new bytes";
    return took;
  }

  // How a run killed at a moment ended.
  struct Killed {
    bool caught = false;  // the kill came before the run's end
    bool told = false;    // the run had said it wrote the file
  };

  // The run answered "y" and killed `after` that, or at its end where that came first.
  Killed KilledAfter(std::chrono::microseconds after) {
    Child child(Options());
    EXPECT_TRUE(ReadToQuestion(child, 60));
    child.Send("y\n");
    auto until = std::chrono::steady_clock::now() + after;
    while (child.Running() && std::chrono::steady_clock::now() < until)
      usleep(200);
    kill(child.pid(), SIGKILL);
    Killed killed;
    killed.caught = child.Finish() == 128 + SIGKILL;
    killed.told = child.out().ends_with(told_);
    return killed;
  }

  // The run declined: it looks at the destination, puts back what a journal left there says,
  // and asks, or refuses the file.
  Result Declined() {
    Child child(Options());
    if (child.ReadUntil(kQuestion, 60))
      child.Send("n\n");
    int status = child.Finish();
    return {child.out(), child.err(), status};
  }

  Found Now() const {
    std::string now = ReadFile(dest_);
    return {.old_bytes = now == old_, .new_bytes = now == new_};
  }

  // What the directory holds that it did not before the row, but the destination: a journal
  // `.target.bin.splicant-journal` left, or anything else the tool made.
  std::vector<std::string> Left() const {
    std::vector<std::string> now = Entries(where_), left;
    std::set_difference(now.begin(), now.end(), before_.begin(), before_.end(),
                        std::back_inserter(left));
    return left;
  }

  const fs::path& dest() const { return dest_; }
  fs::path journal() const { return where_ / ".target.bin.splicant-journal"; }
  const std::string& new_bytes() const { return new_; }

 private:
  fs::path where_, dest_;
  std::vector<std::string> args_;
  bool durable_;
  std::string old_, new_;
  std::string told_;  // the success line
  std::vector<std::string> before_;
};

// What a row's cuts left, counted.
struct Tally {
  int cuts = 0;
  int torn = 0;         // the destination neither wholly old nor wholly new
  int rolled_back = 0;  // the run had said it wrote the file, and its new bytes were not there
  int unclean = 0;      // the next run did not ask, failed or spoke on standard error, or a file
                        // was left
  int caught = 0;       // the kill came before the run's end
  int told = 0;         // the run had said it wrote the file before the cut
};

// Prints a row's counts, and records them as the row's properties.
void Tell(const std::string& row, uint64_t seed, std::chrono::microseconds whole,
          const Tally& tally) {
  testing::Test::RecordProperty("seed", std::to_string(seed));
  testing::Test::RecordProperty("cuts", tally.cuts);
  testing::Test::RecordProperty("torn", tally.torn);
  testing::Test::RecordProperty("rolled_back", tally.rolled_back);
  testing::Test::RecordProperty("unclean", tally.unclean);
  std::printf(
      "%s: %d of %d cuts left the destination torn, %d rolled back a run that said it had written "
      "it, %d left a file beside it or a next run that refused or failed (%d killed the run "
      "before its end, %d came after its success line; an uninterrupted run took %lld ms; seed "
      "%llu)\n",
      row.c_str(), tally.torn, tally.cuts, tally.rolled_back, tally.unclean, tally.caught,
      tally.told, static_cast<long long>(whole.count() / 1000),
      static_cast<unsigned long long>(seed));
}

struct CutRow {
  std::string name;
  DiskFs disk;
  Shape shape;
  bool durable;  // the run is told to flush as it goes
  int cuts;
};

void PrintTo(const CutRow& row, std::ostream* os) {
  *os << row.name;
}

// Why a row cannot be run here; empty where it can.
std::string Unavailable(DiskFs disk) {
  if (UnderWine())
    return "the rows cut the power of a disk on the host, which the Windows build under Wine "
           "does not show";
  return VolatileDiskUnavailable(disk);
}

class PowerCutsTest : public ScratchTest, public testing::WithParamInterface<CutRow> {};

TEST_P(PowerCutsTest, LeaveTheDestinationWhollyOldOrWhollyNew) {
  const CutRow& row = GetParam();
  SKIP_UNLESS_ROOT("attach loop devices and mount file systems");
  if (std::string why = Unavailable(row.disk); !why.empty())
    GTEST_SKIP() << why;
  // The disk first, while the test is still one thread (it moves into a mount namespace of its
  // own); the smallest each file system takes here (mkfs.xfs refuses less than 300 MiB).
  VolatileDisk disk(row.disk, dir_, row.disk == DiskFs::kXfs ? 300 : 64);
  ASSERT_TRUE(disk.mounted) << disk.problem;
  Splice splice(disk.path, dir_ / "source.bin", row.shape, row.durable);

  // The moments are drawn up to the time a run takes uninterrupted, the shorter of two: the
  // first may find the caches cold, and moments past a run's end kill nothing.
  const std::chrono::microseconds whole = std::min(splice.Whole(), splice.Whole());
  ASSERT_FALSE(HasFailure());
  const uint64_t seed = Seed();
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int64_t> moment(0, whole.count());
  Tally tally;
  for (int i = 0; i < row.cuts; ++i) {
    SCOPED_TRACE("cut " + std::to_string(i + 1) + ", seed " + std::to_string(seed));
    ASSERT_TRUE(splice.Restore());
    // The last cut comes once the run has ended, so that every row cuts a run that had said it
    // wrote the file; a moment past the end holds the kill off until then.
    const bool last = i == row.cuts - 1;
    const Splice::Killed killed = splice.KilledAfter(
        last ? std::chrono::minutes(1) : std::chrono::microseconds(moment(random)));
    // Half the cuts find what the run wrote unflushed on the disk, the other half in the
    // kernel's memory alone, which a cut loses whole.
    if (random() % 2 == 0) {
      WriteBackUnflushed(splice.dest());
      WriteBackUnflushed(splice.journal());
    }
    ASSERT_TRUE(disk.Cut(random())) << disk.problem;
    ASSERT_TRUE(disk.Remount()) << disk.problem << "\n" << disk.check_said;
    // The next run is the one that finds what the cut left.
    const Result next = splice.Declined();
    const Found found = splice.Now();
    const std::vector<std::string> left = splice.Left();
    ++tally.cuts;
    tally.caught += killed.caught;
    tally.told += killed.told;
    tally.torn += found.torn();
    tally.rolled_back += killed.told && !found.new_bytes;
    // It asked and was declined: it did not refuse the file, nor fail to open it.
    const bool asked = next.out.ends_with(kAborted);
    tally.unclean += !asked || next.status != 0 || !next.err.empty() || !left.empty();
    if (row.durable) {
      EXPECT_FALSE(found.torn()) << "the destination is neither wholly old nor wholly new";
      EXPECT_FALSE(killed.told && !found.new_bytes)
          << "the run said it had written the file, and its new bytes are not all there";
      EXPECT_TRUE(asked) << next.out;
      EXPECT_EQ(next.status, 0) << next.out;
      EXPECT_EQ(next.err, "");
      EXPECT_EQ(left, std::vector<std::string>{});
    }
  }
  Tell(row.name, seed, whole, tally);
}

std::vector<CutRow> CutRows() {
  std::vector<CutRow> rows;
  for (DiskFs disk : {DiskFs::kExt4, DiskFs::kXfs}) {
    for (bool durable : {true, false}) {
      const std::string prefix = (durable ? "durable_" : "unflushed_") + DiskFsName(disk);
      const int cuts = durable ? 20 : 8;
      rows.push_back({.name = prefix + "_over_data",
                      .disk = disk,
                      .shape = kOverData,
                      .durable = durable,
                      .cuts = cuts});
      rows.push_back({.name = prefix + "_growing",
                      .disk = disk,
                      .shape = kGrowing,
                      .durable = durable,
                      .cuts = cuts});
    }
  }
  rows.push_back({.name = "durable_xfs_in_one_block",
                  .disk = DiskFs::kXfs,
                  .shape = kInOneBlock,
                  .durable = true,
                  .cuts = 20});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Cuts, PowerCutsTest, testing::ValuesIn(CutRows()),
                         [](const testing::TestParamInfo<CutRow>& row) { return row.param.name; });

}  // namespace
