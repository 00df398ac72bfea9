// A run killed at a random moment while it is written, or as it makes each of its entries, and the
// runs that come after it on the same destination: whatever moment the kill came at, once the next
// run has looked at the destination it must hold either its old bytes or the new ones, wholly, and
// nothing the tool made may be left beside it. Each row counts the destinations a kill left torn,
// says how many, and fails on any.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dialogue.h"
#include "process.h"
#include "scratch.h"

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// The seed of the kills' moments: SPLICANT_TEST_KILL_SEED where set, to go through the same
// moments again, else a fresh one. Each row prints the one it drew with.
uint64_t Seed() {
  if (const char* set = getenv("SPLICANT_TEST_KILL_SEED"))
    return std::strtoull(set, nullptr, 10);
  return std::random_device()();
}

std::string Hex(int64_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(n));
  return text;
}

// The bytes of the destination before a run, and of the source: two patterns that differ at
// every offset the run lands on.
std::string OldBytes(int64_t size) {
  return Pattern(static_cast<size_t>(size));
}
std::string SourceBytes(int64_t size) {
  std::string bytes = Pattern(static_cast<size_t>(size + 1)).substr(1);
  for (char& c : bytes)
    c = static_cast<char>(~c);
  return bytes;
}

// What a run of `source` at `at` makes of `old`: its bytes there replaced, the file grown where
// the run ends past its end.
std::string NewBytes(const std::string& old, const std::string& source, int64_t at) {
  std::string bytes = old;
  if (bytes.size() < static_cast<size_t>(at) + source.size())
    bytes.resize(static_cast<size_t>(at) + source.size());
  bytes.replace(static_cast<size_t>(at), source.size(), source);
  return bytes;
}

// Writes `bytes` at `offset` of the file at `path`, as another program edits it in place.
void Edit(const fs::path& path, int64_t offset, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Whether the directory entry `entry` is a journal, which a run keeps beside its destination
// until it is done.
bool IsJournal(const std::string& entry) {
  const std::string tail = ".splicant-journal";
  return entry.front() == '.' && entry.size() > tail.size() &&
         entry.compare(entry.size() - tail.size(), tail.size(), tail) == 0;
}

// Where a row's destination lies: a disk image's file system, or a tmpfs where `image` is none,
// seen through an overlay with `overlay` (its upper layer and its lower one on that tmpfs).
// The source and the disk image lie on a tmpfs of the row's own, so that only the destination's
// file system is the one a row is about.
struct Ground {
  Ground(const fs::path& dir, std::optional<ImageFs> image, bool overlay = false)
      : tmp(dir / "tmp", "size=2g") {
    if (!tmp.mounted)
      return;
    if (overlay) {
      for (const char* layer : {"lower", "upper", "work", "dest"})
        fs::create_directory(tmp.path / layer);
      const std::string options = "lowerdir=" + (tmp.path / "lower").string() +
                                  ",upperdir=" + (tmp.path / "upper").string() +
                                  ",workdir=" + (tmp.path / "work").string();
      where = tmp.path / "dest";
      merged = mount("overlay", where.c_str(), "overlay", 0, options.c_str()) == 0;
      ready = merged;
      return;
    }
    if (!image) {
      where = tmp.path / "dest";
      fs::create_directory(where);
      ready = true;
      return;
    }
    disk.emplace(*image, tmp.path / "fs.img", dir / ImageFsName(*image), 640);
    where = disk->path;
    ready = disk->mounted;
  }
  ~Ground() {
    if (merged)
      umount2(where.c_str(), MNT_DETACH);
  }
  Ground(const Ground&) = delete;
  Ground& operator=(const Ground&) = delete;

  Tmpfs tmp;
  std::optional<ImageMount> disk;  // after tmp: unmounted before the tmpfs that holds its image
  fs::path where;
  bool merged = false;  // an overlay stands at `where`
  bool ready = false;
};

// The sizes of a row: the destination's old size, the run's length and where it lands (odd, so
// that no write of it lines up with a block).
struct Shape {
  int64_t old_size, length, at;
};
// A run over data inside the file.
constexpr Shape kOverData{.old_size = 128 * kMiB, .length = 64 * kMiB, .at = 0x1234567};
// A run that ends past the old end: the file grows.
constexpr Shape kGrowing{.old_size = 96 * kMiB, .length = 64 * kMiB, .at = 0x3ffffff};
// A destination the run makes (old size -1: there is none before the run), past its start.
constexpr Shape kMade{.old_size = -1, .length = 32 * kMiB, .at = 0x12345};

// One row's splice, driven again and again on the same destination.
class Splice {
 public:
  Splice(const fs::path& where, const fs::path& source, Shape shape)
      : where_(where),
        dest_(where / "target.bin"),
        args_{source.string(), "0", "target.bin", Hex(shape.at), Hex(shape.length)},
        made_(shape.old_size < 0),
        old_(made_ ? "" : OldBytes(shape.old_size)),
        new_(NewBytes(old_, ReadFile(source), shape.at)),
        before_(Entries(where_)) {
    before_.push_back(dest_.filename().string());
    std::sort(before_.begin(), before_.end());
  }

  // The destination with its old bytes again; none, where the run makes it.
  void Restore() {
    // Made anew: fusefat sets no file's size, so a file rewritten in place through an open that
    // truncates it does not hold what was written.
    fs::remove(dest_);
    if (!made_)
      WriteFile(dest_, old_);
  }
  ChildOptions Options() const { return OptionsIn(where_.string(), args_); }

  // The run answered "y" and left to end; how long it took from the answer to its end.
  std::chrono::microseconds Whole() {
    Restore();
    Child child(Options());
    if (!made_) {
      EXPECT_TRUE(ReadToQuestion(child, 60));
    }
    auto start = std::chrono::steady_clock::now();
    if (!made_)
      child.Send("y\n");
    EXPECT_EQ(child.Finish(), 0) << child.out() << child.err();
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(ReadFile(dest_) == new_) << "an uninterrupted run did not give the new bytes";
    return took;
  }

  // The run answered "y" and killed `after` that; whether the kill came before it ended.
  bool KilledAfter(std::chrono::microseconds after) {
    Child child(Options());
    if (!made_) {
      EXPECT_TRUE(ReadToQuestion(child, 60));
      child.Send("y\n");
    }
    return KillIn(child, after);
  }

  // The run declined: it looks at the destination and asks, or refuses it. With `kill_after`, it
  // is killed that long after it started instead, whatever it was doing then. Where the run makes
  // the destination and finds none, nothing asks: it makes it again, whole.
  Result Declined(std::optional<std::chrono::microseconds> kill_after = std::nullopt) {
    Child child(Options());
    if (kill_after) {
      child.Send("n\n");
      KillIn(child, *kill_after);
    } else if (child.ReadUntil(kQuestion, 60)) {
      child.Send("n\n");
    }
    int status = child.Finish();
    return {child.out(), child.err(), status};
  }

  // The run answered "y" and killed as soon as the first bytes of the run show in the
  // destination: it is then part-way through writing it.
  // Killed once the run's first bytes show, at either of its ends: a build that cannot tell the
  // source and the destination apart copies from the back.
  void KilledWhileWriting(int64_t at, int64_t end) {
    Child child(Options());
    ASSERT_TRUE(ReadToQuestion(child, 60));
    int fd = open(dest_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char first[16], last[16];
    const std::string was = old_.substr(static_cast<size_t>(at), sizeof first);
    const std::string was_last = old_.substr(static_cast<size_t>(end) - sizeof last, sizeof last);
    child.Send("y\n");
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pread(fd, first, sizeof first, at) == sizeof first &&
           std::string(first, sizeof first) == was &&
           pread(fd, last, sizeof last, end - static_cast<int64_t>(sizeof last)) == sizeof last &&
           std::string(last, sizeof last) == was_last && std::chrono::steady_clock::now() < give_up)
      Sleep(0);
    kill(child.pid(), SIGKILL);
    close(fd);
    EXPECT_EQ(child.Finish(), 128 + SIGKILL) << "the run ended before it was seen writing";
  }

  // The run killed the moment it makes its `nth` entry beside the destination (inotify), before
  // it can do anything more with it: the entry may then be the only sign of the run there is, a
  // file made only to ask the file system something, the journal before its first byte, or the
  // destination itself. Whether the kill came before the run ended.
  bool KilledAtEntry(int nth) {
    int watch = inotify_init1(IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    // Removals are watched too, though not counted: inotify takes an event like the one before
    // it, still unread, for that one, and an entry may be made again under the same name.
    EXPECT_GE(inotify_add_watch(watch, where_.c_str(), IN_CREATE | IN_DELETE), 0);
    Child child(Options());
    if (!made_) {
      EXPECT_TRUE(ReadToQuestion(child, 60));
      child.Send("y\n");
    }
    alignas(inotify_event) char events[4096];
    for (int seen = 0; seen < nth && child.Running();) {
      pollfd ready{.fd = watch, .events = POLLIN, .revents = 0};
      if (poll(&ready, 1, 100) <= 0)
        continue;
      const ssize_t n = read(watch, events, sizeof events);
      for (ssize_t at = 0; at < n && seen < nth;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        seen += (event->mask & IN_CREATE) != 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    kill(child.pid(), SIGKILL);
    close(watch);
    return child.Finish() == 128 + SIGKILL;
  }

  std::string Now() const { return ReadFile(dest_); }
  // A file the run makes is torn where it stands with anything but the run's bytes: once the next
  // run has looked, it is either whole or gone (and then made whole by that run).
  bool Torn() const {
    if (made_)
      return fs::exists(dest_) && Now() != new_;
    std::string now = Now();
    return now != old_ && now != new_;
  }
  // What the directory holds that it did not before the row, but the destination.
  std::vector<std::string> Left() const {
    std::vector<std::string> now = Entries(where_), left;
    std::set_difference(now.begin(), now.end(), before_.begin(), before_.end(),
                        std::back_inserter(left));
    return left;
  }
  bool JournalLeft() const {
    std::vector<std::string> now = Entries(where_);
    return std::any_of(now.begin(), now.end(), IsJournal);
  }

  const fs::path& dest() const { return dest_; }
  const std::string& old_bytes() const { return old_; }
  const std::string& new_bytes() const { return new_; }

 private:
  static bool KillIn(Child& child, std::chrono::microseconds after) {
    auto until = std::chrono::steady_clock::now() + after;
    while (child.Running() && std::chrono::steady_clock::now() < until)
      usleep(200);
    kill(child.pid(), SIGKILL);
    return child.Finish() == 128 + SIGKILL;
  }

  fs::path where_, dest_;
  std::vector<std::string> args_;
  bool made_;  // the run makes the destination: there is none before it
  std::string old_, new_;
  std::vector<std::string> before_;
};

// Counts a row's torn outcomes; prints them, and records them as the row's properties.
void Tell(const std::string& row, uint64_t seed, std::chrono::microseconds whole, int torn,
          int caught, int kills) {
  testing::Test::RecordProperty("seed", std::to_string(seed));
  testing::Test::RecordProperty("torn", torn);
  testing::Test::RecordProperty("kills", kills);
  std::printf(
      "%s: %d of %d kills left the destination torn (%d caught the run before its end; "
      "an uninterrupted run took %lld ms; seed %llu)\n",
      row.c_str(), torn, kills, caught, static_cast<long long>(whole.count() / 1000),
      static_cast<unsigned long long>(seed));
}

// The rows that kill a run at a random moment.
struct KillRow {
  std::string name;
  std::optional<ImageFs> image;  // none: a tmpfs
  Shape shape;
  int repeats;
  bool kill_next = false;  // the declined run after the kill is killed too; a third one follows
  bool overlay = false;    // the tmpfs seen through an overlay
};

void PrintTo(const KillRow& row, std::ostream* os) {
  *os << row.name;
}

// Why a row cannot be run here; empty where it can.
std::string Unavailable(const std::optional<ImageFs>& image) {
  if (UnderWine())
    return "the rows kill the program on the host's mounts, which the Windows build under Wine "
           "does not show";
  return image ? ImageUnavailable(*image) : "";
}

class KillsTest : public ScratchTest, public testing::WithParamInterface<KillRow> {};

TEST_P(KillsTest, LeaveTheDestinationWhollyOldOrWhollyNew) {
  const KillRow& row = GetParam();
  SKIP_UNLESS_ROOT("mount the file systems the destination lies on");
  if (std::string why = Unavailable(row.image); !why.empty())
    GTEST_SKIP() << why;
  // A journal's table lies past the end of its kept bytes: fusefat refuses such a write unless the
  // gap before it is written first, which only a build that tells a fusefat mount apart does (see
  // posix.cc), and a file it makes has no kept bytes.
  if (row.image == ImageFs::kFatFuse && row.shape.old_size >= 0 &&
      !(SPLICANT_HAVE_STATFS_TYPE && SPLICANT_HAVE_OFD_LOCKS))
    GTEST_SKIP() << "this build does not tell a fusefat mount apart, and fusefat refuses the "
                    "journal's table past its kept bytes";
  Ground ground(dir_, row.image, row.overlay);
  ASSERT_TRUE(ground.ready);
  const fs::path source = ground.tmp.path / "source.bin";
  WriteFile(source, SourceBytes(row.shape.length));
  Splice splice(ground.where, source, row.shape);

  // The moments are drawn up to the time a run of the same case takes uninterrupted, the shorter of
  // two: the first may find the caches cold, and moments past the end of a run kill nothing.
  const std::chrono::microseconds whole = std::min(splice.Whole(), splice.Whole());
  ASSERT_FALSE(HasFailure());
  const uint64_t seed = Seed();
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int64_t> moment(0, whole.count());
  int torn = 0, caught = 0;
  for (int i = 0; i < row.repeats; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i + 1) + ", seed " + std::to_string(seed));
    splice.Restore();
    caught += splice.KilledAfter(std::chrono::microseconds(moment(random)));
    if (row.kill_next)
      splice.Declined(std::chrono::microseconds(moment(random)));
    // The next run is the one that finds what the kill left.
    Result next = splice.Declined();
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(next.err, "");
    torn += splice.Torn();
    EXPECT_FALSE(splice.JournalLeft());
    EXPECT_EQ(splice.Left(), std::vector<std::string>{});
  }
  Tell(row.name, seed, whole, torn, caught, row.repeats);
  EXPECT_EQ(torn, 0) << "of " << row.repeats << " kills";
}

std::vector<KillRow> KillRows() {
  std::vector<KillRow> rows;
  const std::pair<const char*, std::optional<ImageFs>> grounds[] = {
      {"ext4", ImageFs::kExt4},
      {"xfs", ImageFs::kXfs},
      {"btrfs", ImageFs::kBtrfs},
      {"tmpfs", std::nullopt},
      {"exfat_fuse", ImageFs::kExfatFuse},
      {"ntfs_3g", ImageFs::kNtfsFuse},
      {"fusefat", ImageFs::kFatFuse},
  };
  // ntfs-3g and fusefat write the run in seconds, not in milliseconds: fewer kills.
  for (const auto& [name, image] : grounds)
    rows.push_back({.name = std::string(name) + "_over_data",
                    .image = image,
                    .shape = kOverData,
                    .repeats = image == ImageFs::kNtfsFuse || image == ImageFs::kFatFuse ? 4 : 8});
  for (const auto& [name, image] : {grounds[0], grounds[4]})
    rows.push_back(
        {.name = std::string(name) + "_growing", .image = image, .shape = kGrowing, .repeats = 8});
  rows.push_back({.name = "overlay_over_data",
                  .image = std::nullopt,
                  .shape = kOverData,
                  .repeats = 8,
                  .overlay = true});
  for (const auto& [name, image] : {grounds[0], grounds[3]})
    rows.push_back({.name = std::string(name) + "_next_run_killed_too",
                    .image = image,
                    .shape = kOverData,
                    .repeats = 8,
                    .kill_next = true});
  // A destination the run makes, on the FUSE drivers of sticks, where it is written under its own
  // name from the start.
  for (const auto& [name, image] :
       {std::pair{"exfat_fuse", ImageFs::kExfatFuse}, std::pair{"fusefat", ImageFs::kFatFuse}})
    rows.push_back(
        {.name = std::string(name) + "_made", .image = image, .shape = kMade, .repeats = 12});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Kills, KillsTest, testing::ValuesIn(KillRows()),
                         [](const testing::TestParamInfo<KillRow>& row) { return row.param.name; });

// A run that makes its destination where no file can be made without a name nor named later
// (the FUSE drivers of sticks), killed as it makes each of its entries beside it in turn: the
// next run leaves nothing of it but a destination that is whole or gone.
struct EntryRow {
  std::string name;
  ImageFs image;
  int entries;  // the run makes this many entries beside the destination
};

void PrintTo(const EntryRow& row, std::ostream* os) {
  *os << row.name;
}

class KilledAtEntryTest : public ScratchTest, public testing::WithParamInterface<EntryRow> {};

TEST_P(KilledAtEntryTest, LeavesNothingOnceTheNextRunLooked) {
  const EntryRow& row = GetParam();
  SKIP_UNLESS_ROOT("mount the file systems the destination lies on");
  if (std::string why = Unavailable(row.image); !why.empty())
    GTEST_SKIP() << why;
  Ground ground(dir_, row.image);
  ASSERT_TRUE(ground.ready);
  const fs::path source = ground.tmp.path / "source.bin";
  WriteFile(source, SourceBytes(kMade.length));
  Splice splice(ground.where, source, kMade);
  for (int nth = 1; nth <= row.entries; ++nth) {
    SCOPED_TRACE("killed as it made entry " + std::to_string(nth));
    splice.Restore();
    EXPECT_TRUE(splice.KilledAtEntry(nth)) << "the run ended before the kill";
    Result next = splice.Declined();
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_FALSE(splice.Torn());
    EXPECT_FALSE(splice.JournalLeft());
    EXPECT_EQ(splice.Left(), std::vector<std::string>{});
  }
}

// Each run makes a file beside the destination to learn that it cannot be named later, then its
// journal, then the destination.
INSTANTIATE_TEST_SUITE_P(
    Made, KilledAtEntryTest,
    testing::Values(EntryRow{.name = "exfat_fuse", .image = ImageFs::kExfatFuse, .entries = 3},
                    EntryRow{.name = "fusefat", .image = ImageFs::kFatFuse, .entries = 3}),
    [](const testing::TestParamInfo<EntryRow>& row) { return row.param.name; });

// Another program edits the destination after the kill, before the next run: an edit outside the
// run is kept and the run put back; an edit inside it leaves the journal unusable, so the tool
// refuses the file without asking and changes nothing.
struct EditRow {
  std::string name;
  int64_t offset;  // where the edit lands
  bool inside;     // in the run
};

void PrintTo(const EditRow& row, std::ostream* os) {
  *os << row.name;
}

class EditAfterKillTest : public ScratchTest, public testing::WithParamInterface<EditRow> {};

TEST_P(EditAfterKillTest, IsKeptOrRefused) {
  const EditRow& row = GetParam();
  SKIP_UNLESS_ROOT("mount the file system the destination lies on");
  if (std::string why = Unavailable(ImageFs::kExt4); !why.empty())
    GTEST_SKIP() << why;
  Ground ground(dir_, ImageFs::kExt4);
  ASSERT_TRUE(ground.ready);
  const fs::path source = ground.tmp.path / "source.bin";
  WriteFile(source, SourceBytes(kOverData.length));
  Splice splice(ground.where, source, kOverData);
  splice.Restore();
  ASSERT_NO_FATAL_FAILURE(splice.KilledWhileWriting(kOverData.at, kOverData.at + kOverData.length));
  const std::string edit = "another program's edit";
  ASSERT_NO_FATAL_FAILURE(Edit(splice.dest(), row.offset, edit));
  const std::string edited = splice.Now();

  Result next = splice.Declined();
  const std::string now = splice.Now();
  EXPECT_EQ(next.err, "");
  ASSERT_EQ(now.size(), splice.old_bytes().size());
  if (row.inside) {
    // Whatever the next run makes of it, it does not write over a file another program changed.
    EXPECT_TRUE(now == edited) << "the next run changed the file";
    EXPECT_EQ(next.status, 1);
    EXPECT_EQ(next.out.find(kQuestion), std::string::npos) << next.out;
    EXPECT_TRUE(next.out.ends_with(WriteError("target.bin"))) << next.out;
    EXPECT_TRUE(splice.JournalLeft()) << "the journal went with the bytes it could put back";
  } else {
    std::string want = splice.old_bytes();
    want.replace(static_cast<size_t>(row.offset), edit.size(), edit);
    EXPECT_EQ(now.substr(static_cast<size_t>(row.offset), edit.size()), edit);
    const auto at = static_cast<size_t>(kOverData.at);
    const auto end = static_cast<size_t>(kOverData.at + kOverData.length);
    EXPECT_TRUE(now.substr(0, at) == want.substr(0, at) && now.substr(end) == want.substr(end))
        << "bytes outside the run and the edit changed";
    EXPECT_TRUE(now == want) << "the run was not put back around the edit";
    EXPECT_FALSE(splice.JournalLeft());
    EXPECT_EQ(splice.Left(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Edits, EditAfterKillTest,
    testing::Values(EditRow{.name = "outside_the_run", .offset = 0x100, .inside = false},
                    EditRow{.name = "inside_the_run",
                            .offset = kOverData.at + kOverData.length / 2,
                            .inside = true}),
    [](const testing::TestParamInfo<EditRow>& row) { return row.param.name; });

}  // namespace
