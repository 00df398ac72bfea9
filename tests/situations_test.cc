// What happens around a splice: signals, devices, other writers, a missing /dev/null. Each row of
// the table sets up one situation, drives the real binary through it and then checks the same
// invariants: no byte outside the run has changed, the destination has its old size or its new
// one, a fresh destination is either absent or complete, a passing name of a fresh file is left
// only by a kill, and the status and the last message are the ones the situation calls for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dialogue.h"
#include "process.h"
#include "scratch.h"

namespace {

// Whether this build can name a fresh file where hard links are refused (FAT).
constexpr bool kRenameNeverReplacing = SPLICANT_HAVE_RENAMEAT2 || SPLICANT_HAVE_RENAMEX_NP;

// What a row leaves for the invariants to check.
struct Scene {
  fs::path dir;
  std::string dest = "target.bin";    // relative to dir, or a device's absolute path
  std::optional<std::string> before;  // the destination's bytes before; none for a fresh one
  int64_t at = 512;                   // where the run lands
  std::string run = kPatch;           // the run's bytes, where they are compared
  int64_t length = -1;                // the run's length where its bytes are not: -1, run's
  bool device = false;                // no content to compare
  bool checked_here = false;          // the row compares the destination itself
  bool killed = false;                // ended by SIGKILL: a fresh file's passing name may be left
  bool not_kept = false;  // the run replaced more than is kept: a failure may leave it partly
  // The row's patch.bin is not the typical patch at its end (the row made it otherwise, or
  // changed it itself): it is not held to "the source is only ever read".
  bool source_changed = false;
  std::vector<std::string> passing_left;  // passing names left where the tool wrote, if not in dir
  std::vector<int> ignored_at_start;      // signals the tool starts with ignored (nohup)
  bool terminal = false;  // standard error was a terminal: the row checks what it was told
  // Ended by a signal that came once the run was committed: the success line stands.
  bool signalled_after_commit = false;
  Result result;
};

struct Row {
  std::string name;
  const char* needs_root;      // what root is needed for, or null
  const char* not_under_wine;  // why the Windows build under Wine cannot show it, or null
  std::function<void(Scene&)> act;
  int status;
  std::string last;  // how standard output ends, line ends included; DEST stands for the name
  // Why the situation cannot be set up here, when it cannot (a program or a file system missing).
  std::function<std::string()> unavailable = nullptr;
};

fs::path In(const Scene& s, const std::string& name) {
  return name.front() == '/' ? fs::path(name) : s.dir / name;
}

ChildOptions Tool(const Scene& s, std::vector<std::string> args) {
  ChildOptions o = OptionsIn(s.dir.string(), std::move(args));
  o.ignored_signals = s.ignored_at_start;
  return o;
}

// What the tool ended with, for the invariants.
void Ended(Scene& s, Child& child) {
  s.result.status = child.Finish();
  s.result.out = child.out();
  s.result.err = child.err();
}

// The scene every row starts from: a 64-byte patch.bin and a 1024-byte target.bin.
void Typical(Scene& s) {
  WriteFile(s.dir / "patch.bin", kPatch);
  WriteFile(s.dir / "target.bin", kTarget);
  s.before = kTarget;
}

// Runs the typical splice (64 bytes at 0x200 of target.bin), acting at the prompt before the
// answer is sent.
void AtThePrompt(Scene& s, const std::function<void()>& act, const std::string& answer = "y\n") {
  Typical(s);
  Child child(Tool(s, {"patch.bin", "0", "target.bin", "200"}));
  ASSERT_TRUE(ReadToQuestion(child));
  act();
  child.Send(answer);
  Ended(s, child);
}

// Where a large copy writes: the tmpfs that holds its source, or a file system of its own on
// which a fresh file takes another way there (see FreshWithoutAnUnnamedFile): a FUSE mirror of a
// directory, or a disk image's file system.
enum class Place { kTmpfs, kFuse, kImage };

// A 1 GiB source on a tmpfs of its own, copied into `s.dest` at `place`: long enough for the test
// to act part-way (a quarter of it where the place itself is slower, a sixteenth on fusefat). What
// the copy leaves is brought out for the invariants: an existing destination as it is then (the run
// itself is not compared), a fresh one only by its absence, and the passing names beside it.
// `inspect`, where given, looks at the destination before the file system goes, in place of the
// invariants. `image` is the disk image's file system, for Place::kImage.
void LargeCopy(Scene& s, const std::function<void(Child&)>& act, Place place = Place::kTmpfs,
               const std::function<void(const fs::path&)>& inspect = nullptr,
               ImageFs image = ImageFs::kVfat) {
  bool fresh = !s.before.has_value();
  Tmpfs tmp(s.dir / "tmp", "size=3g");
  ASSERT_TRUE(tmp.mounted);
  // Less where the place is slow (fusefat writes a few MiB a second): the tool says nothing on a
  // pipe until it ends, and the test waits for its words only so long.
  const int mib = place == Place::kTmpfs                                 ? 1024
                  : place == Place::kImage && image == ImageFs::kFatFuse ? 64
                                                                         : 256;
  ASSERT_NO_FATAL_FAILURE(MakeLarge(tmp.path / "big.bin", mib));
  // The copy is under way once the place holds its first few MiB.
  std::string where = "tmp/";
  fs::path holder = tmp.path;
  int64_t holding = (int64_t{mib} + 16) << 20;
  std::optional<FuseMirror> fuse;
  std::optional<ImageMount> disk;
  if (place == Place::kFuse) {
    fuse.emplace(tmp.path / "backing", s.dir / "fuse");
    ASSERT_TRUE(fuse->mounted);
    where = "fuse/";
  } else if (place == Place::kImage) {
    const std::string name = ImageFsName(image);
    disk.emplace(image, tmp.path / (name + ".img"), s.dir / name, 1536);
    ASSERT_TRUE(disk->mounted);
    where = name + "/";
    holder = disk->path;
    holding = (16 << 20) + static_cast<int64_t>(UsedBytes(holder));
  }
  const fs::path dest = s.dir / where / s.dest;
  if (!fresh)
    WriteFile(dest, *s.before);
  Child child(Tool(s, {"tmp/big.bin", "0", where + s.dest, "200"}));
  if (!fresh) {
    ASSERT_TRUE(ReadToQuestion(child));
    child.Send("y\n");
  }
  // Acted on once the copy has written its first few MiB.
  ASSERT_TRUE(WaitUntilHolding(holder, holding));
  ASSERT_TRUE(child.Running()) << "the copy ended before the test could act on it";
  act(child);
  Ended(s, child);
  s.run.clear();
  s.length = int64_t{mib} << 20;
  if (inspect) {
    inspect(dest);
    s.checked_here = true;
  } else if (fs::exists(dest) && fs::file_size(dest) <= (1 << 20)) {
    fs::copy_file(dest, s.dir / s.dest);
  } else if (fs::exists(dest)) {
    ADD_FAILURE() << "the destination is left at " << fs::file_size(dest) << " bytes";
  }
  s.passing_left = PassingNames(dest.parent_path());
  // Wine's server closes the handles of a program that a signal ended, and with them deletes the
  // fresh file marked for deletion on close, only once it has seen the program go, which may be
  // a moment after the process has been waited for.
  for (int waited = 0; UnderWine() && !s.passing_left.empty() && waited < 5000; waited += 10) {
    Sleep(10);
    s.passing_left = PassingNames(dest.parent_path());
  }
}

// The typical splice, answered "y", while the test holds a lock on one byte of the destination,
// as a virtual machine holds one on a disk image it uses. The tool waits; the signal ends the
// wait, and with it the tool, with nothing changed.
Row HeldLock(int signal_number, const char* name) {
  return {.name = std::string("lock_held_by_another_program_then_") + name,
          .needs_root = nullptr,
          .not_under_wine = "a lock taken on the Linux side does not hold Windows locks",
          .act =
              [=](Scene& s) {
                Typical(s);
                ToolLock lock(s.dir / "target.bin", false, 100, 1);
                ASSERT_TRUE(lock.held);
                Child child(Tool(s, {"patch.bin", "0", "target.bin", "200"}));
                ASSERT_TRUE(ReadToQuestion(child));
                child.Send("y\n");
                Sleep(300);
                EXPECT_TRUE(child.Running()) << "did not wait for the lock";
                EXPECT_EQ(ReadFile(s.dir / "target.bin"), kTarget) << "written under the lock";
                kill(child.pid(), signal_number);
                Ended(s, child);
              },
          .status = 128 + signal_number,
          .last = ""};
}

Row Signalled(int signal_number, const char* name, bool fresh) {
  // Under Wine an interrupt is the console's Ctrl-C, which the program may catch; it then ends as
  // Windows ends a program on Ctrl-C (STATUS_CONTROL_C_EXIT, of which the exit status keeps the
  // low byte). SIGTERM and SIGHUP end a Windows program at once, as its termination does, which
  // nothing can catch: what Wine can show then is that a fresh destination never appears.
  bool wine = UnderWine();
  bool windows_signal =
      signal_number == SIGINT || signal_number == SIGTERM || signal_number == SIGHUP;
  const char* not_under_wine =
      !windows_signal ? "Wine uses this signal for its own ends"
      : signal_number != SIGINT && !fresh
          ? "Wine ends the program at once on this signal, as Windows' termination"
          : nullptr;
  int status = !wine ? 128 + signal_number : signal_number == SIGINT ? 0x3A : -1;
  return {.name = std::string(name) + (fresh ? "_during_a_fresh_copy" : "_during_a_growing_copy"),
          .needs_root = "mount a tmpfs for a large source",
          .not_under_wine = not_under_wine,
          .act =
              [=](Scene& s) {
                if (fresh) {
                  s.dest = "new.bin";
                } else {
                  s.before = kTarget;
                }
                LargeCopy(s, [&](Child& c) { kill(c.pid(), signal_number); });
                if (fresh) {
                  EXPECT_FALSE(fs::exists(s.dir / s.dest)) << "a half-written fresh destination";
                }
              },
          .status = status,
          .last = ""};
}

// What a disk image's file system, as its driver here mounts it, lets a fresh file do.
struct Disk {
  ImageFs fs;
  // The fresh file stands under its own name while it is written: neither a hard link nor a
  // rename that never replaces can give it the name later (a FUSE driver without the newer
  // rename call refuses that; a build without it has none). Elsewhere it stands under a passing
  // name.
  bool under_name;
  // Why the Windows build under Wine cannot show what the rows expect there, if it cannot.
  const char* not_under_wine = nullptr;
};

std::vector<Disk> Disks() {
  const bool wine = UnderWine();
  return {
      {.fs = ImageFs::kVfat, .under_name = !kRenameNeverReplacing && !wine},
      {.fs = ImageFs::kExfatFuse, .under_name = !wine},
      {.fs = ImageFs::kFatFuse,
       .under_name = !wine,
       .not_under_wine =
           "fusefat sets no file's size; Wine's way around that leaves the file a byte longer"},
      {.fs = ImageFs::kNtfsFuse, .under_name = false},
  };
}

// What happens to the entries of a directory while it is watched (inotify): each event's name and
// kind, in the order they came. A FUSE file system tells of what is done through this system.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const fs::path& dir)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        watching_(fd_ >= 0 && inotify_add_watch(fd_, dir.c_str(),
                                                IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE |
                                                    IN_MOVED_FROM | IN_MOVED_TO) >= 0) {}
  ~DirectoryWatch() {
    if (fd_ >= 0)
      close(fd_);
  }
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  struct Event {
    uint32_t mask;
    std::string name;
  };
  // The events that came since the last call.
  std::vector<Event> Events() {
    alignas(inotify_event) char buffer[64 << 10];
    ssize_t n;
    while (fd_ >= 0 && (n = read(fd_, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        events_.push_back({e->mask, e->len > 0 ? std::string(e->name) : std::string()});
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return std::move(events_);
  }
  bool watching() const { return watching_; }

 private:
  int fd_;
  bool watching_;
  std::vector<Event> events_;
};

// Every name removed among `events` was closed for writing before it went: a FUSE driver keeps a
// file whose name is removed while it is open under a name of its own (libfuse's .fuse_hidden*),
// which fusefat was seen to leave behind, garbled, and to spin on.
void ClosedBeforeRemoved(const std::vector<DirectoryWatch::Event>& events) {
  for (size_t i = 0; i < events.size(); ++i) {
    if ((events[i].mask & IN_DELETE) == 0)
      continue;
    bool closed = false;
    for (size_t j = i; j-- > 0 && !closed;)
      closed = events[j].name == events[i].name && (events[j].mask & IN_CLOSE_WRITE) != 0;
    EXPECT_TRUE(closed) << events[i].name << " removed while the tool still had it open";
  }
}

// A fresh copy onto a file system that makes no file without a name (FUSE here), that takes no
// hard link (FAT), or no rename that never replaces either (exFAT and FAT through their FUSE
// drivers): the fresh file stands under a passing name until it is complete, or, where neither
// step could give it the name, under its name itself, where a kill may leave it part-written.
// Whatever ends the copy, nothing else is left in the directory. `disk` is the disk image's, for
// Place::kImage.
std::vector<Row> FreshWithoutAnUnnamedFile(Place place, const Disk& disk = {}) {
  const std::string on = place == Place::kFuse ? "fuse" : ImageFsName(disk.fs);
  const char* needs_root =
      place == Place::kFuse ? "mount a FUSE file system" : "mount a disk image";
  std::function<std::string()> unavailable = place == Place::kFuse
                                                 ? std::function<std::string()>(FuseUnavailable)
                                                 : [fs = disk.fs] { return ImageUnavailable(fs); };
  const bool wine = UnderWine();
  const bool under_name = place == Place::kImage && disk.under_name;
  auto fresh_copy = [=](int signal_number) {
    return [=](Scene& s) {
      s.dest = "new.bin";
      s.before.reset();
      s.killed = signal_number == SIGKILL;
      std::optional<DirectoryWatch> watch;
      LargeCopy(
          s,
          [&](Child& c) {
            watch.emplace(s.dir / on);
            kill(c.pid(), signal_number);
          },
          place,
          [&](const fs::path& dest) {
            if (under_name && s.killed) {
              // Left part-written under its name: no more than the run, with the journal beside
              // it by which the next run removes it; nothing else.
              const std::string journal = "." + dest.filename().string() + ".splicant-journal";
              if (fs::exists(dest)) {
                EXPECT_LE(static_cast<int64_t>(fs::file_size(dest)), 0x200 + s.length);
                EXPECT_TRUE(fs::exists(dest.parent_path() / journal))
                    << "a part-written fresh destination without its journal";
              }
              for (const std::string& name : Entries(dest.parent_path())) {
                EXPECT_TRUE(name == dest.filename().string() || name == journal) << name;
              }
            } else {
              EXPECT_FALSE(fs::exists(dest)) << "a half-written fresh destination";
            }
            // Nothing of the tool's, nor of the driver's on its behalf (the Windows build's
            // passing name goes with the process a moment later); nor did the driver have to
            // keep one for it meanwhile.
            if (!s.killed && !wine) {
              EXPECT_EQ(Entries(dest.parent_path()), std::vector<std::string>{});
              ASSERT_TRUE(watch && watch->watching());
              ClosedBeforeRemoved(watch->Events());
            }
          },
          disk.fs);
      // What the row is about: there was a passing name (the Windows build's goes with the
      // process, as it is marked for deletion on close), or none at all.
      if (s.killed && !wine) {
        EXPECT_EQ(s.passing_left.size(), under_name ? 0u : 1u) << "passing names on " << on;
      }
    };
  };
  std::vector<Row> rows = {
      {.name = "sigkill_during_a_fresh_copy_on_" + on,
       .needs_root = needs_root,
       .not_under_wine = nullptr,
       .act = fresh_copy(SIGKILL),
       .status = wine ? -1 : 128 + SIGKILL,
       .last = "",
       .unavailable = unavailable},
      {.name = "sigint_during_a_fresh_copy_on_" + on,
       .needs_root = needs_root,
       .not_under_wine = nullptr,
       .act = fresh_copy(SIGINT),
       .status = wine ? 0x3A : 128 + SIGINT,
       .last = "",
       .unavailable = unavailable},
      {.name = "another_process_takes_the_fresh_name_on_" + on,
       .needs_root = needs_root,
       .not_under_wine = nullptr,
       .act =
           [=](Scene& s) {
             s.dest = "new.bin";
             s.before.reset();
             // Where the tool's file stands under the name, the other program removes it first.
             LargeCopy(
                 s,
                 [&](Child&) {
                   fs::remove(s.dir / on / "new.bin");
                   WriteFile(s.dir / on / "new.bin", "theirs");
                 },
                 place, nullptr, disk.fs);
             EXPECT_EQ(ReadFile(s.dir / "new.bin"), "theirs");
             s.dest = on + "/new.bin";  // for the message; gone with the mount
           },
       .status = 1,
       .last = WriteError("DEST"),
       .unavailable = unavailable},
  };
  for (Row& row : rows)
    row.not_under_wine = disk.not_under_wine;
  if (place == Place::kImage) {
    // Named, by whichever step the file system takes, and nothing else left beside it.
    rows.push_back({.name = "fresh_copy_onto_" + on,
                    .needs_root = needs_root,
                    .not_under_wine = nullptr,
                    .act =
                        [=](Scene& s) {
                          WriteFile(s.dir / "patch.bin", kPatch);
                          ImageMount image(disk.fs, s.dir / (on + ".img"), s.dir / on, 64);
                          ASSERT_TRUE(image.mounted);
                          std::vector<std::string> entries = Entries(image.path);
                          s.result = RunTool(Tool(s, {"patch.bin", "0", on + "/new.bin", "200"}));
                          s.passing_left = PassingNames(image.path);
                          EXPECT_EQ(ReadFile(image.path / "new.bin"),
                                    std::string(512, '\0') + kPatch);
                          entries.push_back("new.bin");
                          std::sort(entries.begin(), entries.end());
                          EXPECT_EQ(Entries(image.path), entries);
                          s.dest = on + "/new.bin";  // for the message; gone with the mount
                          s.before.reset();
                        },
                    .status = 0,
                    .last = Writing(576, "DEST"),
                    .unavailable = unavailable});
    rows.back().not_under_wine = disk.not_under_wine;
  }
  return rows;
}

bool HasLine(const std::string& text, const std::string& line);

// Stops the program that opens a file of the tool's own in `dir` first (a passing name, or a
// journal's), at that open (a permission event
// of fanotify: the opener waits for the answer, and a stop sent meanwhile takes hold as the call
// returns), runs `meanwhile` while it stands still, as a program that comes in between would, then
// lets it go on. The open itself must not wait for `meanwhile`: the system may hold the directory
// for it. Every other open there, `meanwhile`'s own too, goes on at once.
class HoldAtItsOwnFile {
 public:
  HoldAtItsOwnFile(const fs::path& dir, std::function<void()> meanwhile)
      : fd_(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC)),
        meanwhile_(std::move(meanwhile)) {
    watching = fd_ >= 0 && fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD,
                                         AT_FDCWD, dir.c_str()) == 0;
    if (watching)
      thread_ = std::thread([this] { Answer(); });
  }
  ~HoldAtItsOwnFile() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    if (fd_ >= 0)
      close(fd_);
  }
  HoldAtItsOwnFile(const HoldAtItsOwnFile&) = delete;
  HoldAtItsOwnFile& operator=(const HoldAtItsOwnFile&) = delete;

  // Why no open can be held here; empty when one can (for root).
  static std::string Unavailable() {
    int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (fd < 0)
      return std::string("no fanotify permission events here: ") + strerror(errno);
    close(fd);
    return "";
  }

  bool watching = false;
  std::atomic<bool> held{false};  // the program was stopped at its open of a file of its own

 private:
  void Allow(int event_fd) {
    fanotify_response response{event_fd, FAN_ALLOW};
    EXPECT_EQ(write(fd_, &response, sizeof response), static_cast<ssize_t>(sizeof response));
    close(event_fd);
  }

  // True once `pid` stands stopped (state T in /proc), within 5 seconds.
  static bool Stopped(pid_t pid) {
    for (int waited = 0; waited < 5000; waited += 1) {
      std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
      size_t end = stat.rfind(')');
      if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T')
        return true;
      Sleep(1);
    }
    return false;
  }

  void Answer() {
    pid_t stopped = 0;
    std::thread other;
    std::atomic<bool> done{false};
    while (!stop_ || stopped != 0) {
      if (stopped != 0 && (done || stop_)) {
        if (other.joinable())
          other.join();
        kill(stopped, SIGCONT);
        stopped = 0;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0)
        continue;
      alignas(fanotify_event_metadata) char buffer[4096];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (; n > 0 && FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
        if (event->fd < 0)
          continue;
        char path[PATH_MAX + 1] = {};
        std::string link = "/proc/self/fd/" + std::to_string(event->fd);
        ssize_t length = readlink(link.c_str(), path, PATH_MAX);
        std::string name =
            length > 0
                ? fs::path(std::string(path, static_cast<size_t>(length))).filename().string()
                : std::string();
        if (held || (name.rfind(".splicant-", 0) != 0 && !name.ends_with(".splicant-journal"))) {
          Allow(event->fd);
          continue;
        }
        held = true;
        kill(event->pid, SIGSTOP);
        Allow(event->fd);
        if (!Stopped(event->pid)) {
          ADD_FAILURE() << "the program did not stop";
          kill(event->pid, SIGCONT);
          continue;
        }
        stopped = event->pid;
        other = std::thread([&] {
          meanwhile_();
          done = true;
        });
      }
    }
  }

  int fd_;
  std::function<void()> meanwhile_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A fresh copy onto a disk image's file system, and what may stand at its name, seen from outside.
// Named at 0 with bytes none of which is zero, where a byte written in the wrong place shows
// wherever it lands (a zero written to give the file its size above all), as it would not after a
// hole. A directory at the name is told so before anything is made there. Where the fresh file is
// made under its name, another program may make a file there between the tool's look and that
// create: its file stays, and the moment has words of its own.
std::vector<Row> FreshOntoADisk(const Disk& disk) {
  const std::string on = ImageFsName(disk.fs);
  const char* needs_root = "mount a disk image";
  auto unavailable = [fs = disk.fs] { return ImageUnavailable(fs); };
  std::vector<Row> rows;
  std::string nonzero(5000, '\0');
  for (size_t i = 0; i < nonzero.size(); ++i)
    nonzero[i] = static_cast<char>(1 + (i + i / 255) % 255);
  // The 0x200 row stands in FreshWithoutAnUnnamedFile.
  rows.push_back({.name = "fresh_copy_at_0_onto_" + on,
                  .needs_root = needs_root,
                  .not_under_wine = nullptr,
                  .act =
                      [=](Scene& s) {
                        WriteFile(s.dir / "patch.bin", nonzero);
                        ImageMount image(disk.fs, s.dir / (on + ".img"), s.dir / on, 64);
                        ASSERT_TRUE(image.mounted);
                        std::vector<std::string> entries = Entries(image.path);
                        s.result = RunTool(Tool(s, {"patch.bin", "0", on + "/new.bin", "0"}));
                        s.passing_left = PassingNames(image.path);
                        const std::string after = ReadFile(image.path / "new.bin");
                        EXPECT_EQ(after.size(), nonzero.size());
                        for (size_t i = 0; i < std::min(after.size(), nonzero.size()); ++i) {
                          if (after[i] != nonzero[i]) {
                            ADD_FAILURE() << "byte " << i << " is " << int{after[i]};
                            break;
                          }
                        }
                        entries.push_back("new.bin");
                        std::sort(entries.begin(), entries.end());
                        EXPECT_EQ(Entries(image.path), entries);
                        s.dest = on + "/new.bin";  // for the message; gone with the mount
                        s.before.reset();
                        s.source_changed = true;  // not the typical patch
                        s.checked_here = true;
                      },
                  .status = 0,
                  .last = Writing(5000, "DEST"),
                  .unavailable = unavailable});
  rows.push_back({.name = "directory_as_the_destination_on_" + on,
                  .needs_root = needs_root,
                  .not_under_wine = nullptr,
                  .act =
                      [=](Scene& s) {
                        WriteFile(s.dir / "patch.bin", kPatch);
                        ImageMount image(disk.fs, s.dir / (on + ".img"), s.dir / on, 64);
                        ASSERT_TRUE(image.mounted);
                        fs::create_directory(image.path / "dir");
                        std::vector<std::string> entries = Entries(image.path);
                        DirectoryWatch watch(image.path);
                        ASSERT_TRUE(watch.watching());
                        ChildOptions o = Tool(s, {"patch.bin", "0", on + "/dir", "200"});
                        o.stderr_on_terminal = true;
                        s.result = RunTool(o);
                        EXPECT_TRUE(HasLine(Unfolded(s.result.err),
                                            "splicant: " + on + "/dir: is a directory"))
                            << s.result.err;
                        // Nothing was made, nor written, beside it or in it.
                        for (const DirectoryWatch::Event& e : watch.Events())
                          ADD_FAILURE() << "event " << std::hex << e.mask << " on " << e.name;
                        EXPECT_EQ(Entries(image.path), entries);
                        EXPECT_EQ(Entries(image.path / "dir"), std::vector<std::string>{});
                        s.passing_left = PassingNames(image.path);
                        s.dest = on + "/dir";
                        s.checked_here = true;
                        s.terminal = true;
                      },
                  .status = 1,
                  .last = WriteError("DEST"),
                  .unavailable = unavailable});
  if (disk.under_name) {
    rows.push_back(
        {.name = "another_file_takes_the_name_before_it_is_made_on_" + on,
         .needs_root = needs_root,
         .not_under_wine = nullptr,
         .act =
             [=](Scene& s) {
               WriteFile(s.dir / "patch.bin", kPatch);
               ImageMount image(disk.fs, s.dir / (on + ".img"), s.dir / on, 64);
               ASSERT_TRUE(image.mounted);
               {
                 // The tool looks for the name, then asks whether its file could be named later (on
                 // a file at its journal's name, where it is held), then makes it under the name
                 // itself.
                 HoldAtItsOwnFile hold(image.path,
                                       [&] { WriteFile(image.path / "new.bin", "theirs"); });
                 if (!hold.watching)
                   GTEST_SKIP() << "fanotify cannot hold an open on " << on << ": "
                                << strerror(errno);
                 ChildOptions o = Tool(s, {"patch.bin", "0", on + "/new.bin", "200"});
                 o.stderr_on_terminal = true;
                 s.result = RunTool(o);
                 EXPECT_TRUE(hold.held) << "the tool made no file of its own";
               }
               EXPECT_TRUE(HasLine(
                   Unfolded(s.result.err),
                   "splicant: " + on + "/new.bin: another file took this name before it was made"))
                   << s.result.err;
               EXPECT_EQ(ReadFile(image.path / "new.bin"), "theirs");
               EXPECT_EQ(Entries(image.path), std::vector<std::string>{"new.bin"});
               s.passing_left = PassingNames(image.path);
               s.dest = on + "/new.bin";
               s.checked_here = true;
               s.terminal = true;
             },
         .status = 1,
         .last = WriteError("DEST"),
         .unavailable =
             [fs = disk.fs] {
               std::string why = ImageUnavailable(fs);
               return why.empty() ? HoldAtItsOwnFile::Unavailable() : why;
             }});
  }
  for (Row& row : rows)
    row.not_under_wine = disk.not_under_wine;
  return rows;
}

// An existing file on a disk image's file system, patched where what the tool reads of it first
// (the bytes the run replaces, the preview's) ends past where the run begins, within one cluster:
// from another file, and from the file itself. fusefat places such a write mirrored unless it
// comes through an open of its own.
std::vector<Row> ExistingFileOnADisk(const Disk& disk) {
  const std::string on = ImageFsName(disk.fs);
  struct Patch {
    std::string name;
    std::string source;  // empty: the destination itself
    int64_t from, at, length;
  };
  std::vector<Row> rows;
  for (const Patch& p : std::vector<Patch>{{.name = "patch_at_0x100_of_a_small_file_on_" + on,
                        .source = "patch.bin",
                        .from = 0,
                        .at = 0x100,
                        .length = 64},
                                           {.name = "run_inside_a_small_file_on_" + on,
                                           .source = "",
                                           .from = 0,
                                           .at = 0x100,
                                           .length = 0x20}}) {
    rows.push_back(
        {.name = p.name,
         .needs_root = "mount a disk image",
         .not_under_wine = nullptr,
         .act =
             [=](Scene& s) {
               WriteFile(s.dir / "patch.bin", kPatch);
               ImageMount image(disk.fs, s.dir / (on + ".img"), s.dir / on, 64);
               ASSERT_TRUE(image.mounted);
               const std::string before = Pattern(1024);
               WriteFile(image.path / "target.bin", before);
               const std::string dest = on + "/target.bin";
               const std::string source = p.source.empty() ? dest : p.source;
               auto hex = [](int64_t n) {
                 char text[24];
                 snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(n));
                 return std::string(text);
               };
               s.result =
                   RunTool(Tool(s, {source, hex(p.from), dest, hex(p.at), hex(p.length)}), "y\n");
               std::string expected = before;
               const std::string run = p.source.empty() ? before : kPatch;
               expected.replace(
                   static_cast<size_t>(p.at), static_cast<size_t>(p.length),
                   run.substr(static_cast<size_t>(p.from), static_cast<size_t>(p.length)));
               EXPECT_TRUE(ReadFile(image.path / "target.bin") == expected)
                   << "not the run at 0x100";
               s.dest = dest;  // for the message; gone with the mount
               s.checked_here = true;
             },
         .status = 0,
         .last = Writing(1024, "DEST"),
         .unavailable = [fs = disk.fs]() -> std::string {
           // Told apart only by its file system's kind and the mount table's type, and gone
           // around only where the tool's locks are the open file's own (see posix.cc).
           if (fs == ImageFs::kFatFuse && !(SPLICANT_HAVE_STATFS_TYPE && SPLICANT_HAVE_OFD_LOCKS))
             return "this build does not tell a fusefat mount apart, and fusefat misplaces a "
                    "write that goes back";
           return ImageUnavailable(fs);
         }});
    rows.back().not_under_wine = disk.not_under_wine;
  }
  return rows;
}

// A preallocated image on xfs, patched inside its reserved space: the patch is written into the
// blocks the image holds. Shared from the source instead, they would be freed, and a later write
// there could meet a full disk where the image had its space reserved.
Row PreallocatedImageKeepsItsBlocks() {
  return {.name = "preallocated_image_on_xfs_keeps_its_blocks",
          .needs_root = "mount an xfs image",
          .not_under_wine = nullptr,
          .act =
              [](Scene& s) {
                ImageMount xfs(ImageFs::kXfs, s.dir / "xfs.img", s.dir / "xfs", 512);
                ASSERT_TRUE(xfs.mounted);
                ASSERT_NO_FATAL_FAILURE(MakeLarge(xfs.path / "patch.bin", 16));
                int fd = open((xfs.path / "image.img").c_str(), O_CREAT | O_WRONLY, 0644);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(posix_fallocate(fd, 0, 64 << 20), 0);
                close(fd);
                auto blocks = [&] {
                  struct stat st {};
                  stat((xfs.path / "image.img").c_str(), &st);
                  return st.st_blocks;
                };
                sync();
                const int64_t used_before = UsedBytes(xfs.path);
                const blkcnt_t blocks_before = blocks();
                s.result = RunTool(Tool(s, {"xfs/patch.bin", "0", "xfs/image.img", "0"}), "y\n");
                sync();
                EXPECT_LE(std::abs(UsedBytes(xfs.path) - used_before), 256 << 10)
                    << "the image's reserved space was freed under the patch";
                EXPECT_EQ(blocks(), blocks_before);
                const std::string image = ReadFile(xfs.path / "image.img");
                EXPECT_EQ(image.size(), size_t{64} << 20);
                EXPECT_TRUE(image.substr(0, 16 << 20) == ReadFile(xfs.path / "patch.bin"));
                EXPECT_EQ(image.find_first_not_of('\0', 16 << 20), std::string::npos);
                s.dest = "xfs/image.img";
                s.checked_here = true;
              },
          .status = 0,
          .last = Writing(67108864, "DEST"),
          .unavailable = [] { return ImageUnavailable(ImageFs::kXfs); }};
}

// What a growing copy of LargeCopy leaves when it completes: the run written after the old bytes
// below it, as large as the run makes it.
void GrownWhole(Scene& s, const fs::path& dest) {
  const int64_t grown = 0x200 + (int64_t{1} << 30);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(dest)), grown);
  std::string head(0x200, '\0'), run(1 << 20, '\0'), source(1 << 20, '\0');
  std::ifstream in(dest, std::ios::binary), big(s.dir / "tmp/big.bin", std::ios::binary);
  in.read(head.data(), 0x200);
  EXPECT_EQ(head, s.before->substr(0, 0x200));
  // The last MiB: every MiB of the source differs, so a copy cut short shows.
  in.seekg(grown - (1 << 20));
  in.read(run.data(), 1 << 20);
  big.seekg(-(1 << 20), std::ios::end);
  big.read(source.data(), 1 << 20);
  EXPECT_TRUE(run == source) << "the run's last MiB differs";
}

// A signal the tool was started with ignored (nohup) stays ignored: sent mid-copy, it neither
// stops the copy nor undoes it.
Row IgnoredAtStartStaysIgnored() {
  return {.name = "SIGHUP_ignored_at_start_then_sent_during_a_growing_copy",
          .needs_root = "mount a tmpfs for a large source",
          .not_under_wine = "Wine keeps the host's signals for its own ends",
          .act =
              [](Scene& s) {
                s.before = kTarget;
                s.ignored_at_start = {SIGHUP};
                LargeCopy(
                    s, [&](Child& c) { kill(c.pid(), SIGHUP); }, Place::kTmpfs,
                    [&](const fs::path& dest) { GrownWhole(s, dest); });
                s.dest = "tmp/target.bin";  // for the message
              },
          .status = 0,
          .last = Writing(1073742336, "DEST")};
}

// Every other signal that ends a process and can be caught, mid growing copy: the growth is
// undone, and the process then ends by that signal.
std::vector<Row> OtherTerminatingSignals() {
  struct Kind {
    int number;
    const char* name;
  };
  std::vector<Kind> kinds = {
      {.number = SIGUSR2, .name = "SIGUSR2"},     {.number = SIGPROF, .name = "SIGPROF"},
      {.number = SIGVTALRM, .name = "SIGVTALRM"}, {.number = SIGXCPU, .name = "SIGXCPU"},
      {.number = SIGIO, .name = "SIGIO"},         {.number = SIGRTMIN, .name = "SIGRTMIN"},
      {.number = SIGRTMAX, .name = "SIGRTMAX"}};
#if defined(SIGPWR)
  kinds.push_back({.number = SIGPWR, .name = "SIGPWR"});
#endif
  std::vector<Row> rows;
  for (const Kind& kind : kinds)
    rows.push_back(Signalled(kind.number, kind.name, false));
  return rows;
}

// Two splices into one file take turns, whatever program the lock is held by: a second run of the
// tool, answered while the first is part-way through its copy (held there, stopped), waits for it
// and then writes. Under Wine this is the lock of Windows itself, which refuses with a lock
// violation while another holds it.
Row SecondToolWaitsForTheFirst() {
  return {
      .name = "a_second_splice_waits_for_the_first_to_finish",
      .needs_root = "mount a tmpfs for a large source",
      .not_under_wine = nullptr,
      .act =
          [](Scene& s) {
            s.before = kTarget;
            WriteFile(s.dir / "patch.bin", kPatch);
            LargeCopy(
                s,
                [&](Child& first) {
                  kill(first.pid(), SIGSTOP);
                  Child second(Tool(s, {"patch.bin", "0", "tmp/target.bin", "0"}));
                  if (UnderWine()) {
                    // No journal stands beside the file there: the second asks, and then
                    // waits for the first's lock before it writes.
                    ASSERT_TRUE(ReadToQuestion(second));
                    second.Send("y\n");
                    Sleep(500);
                    EXPECT_TRUE(second.Running()) << "did not wait for the first: " << second.out();
                    kill(first.pid(), SIGCONT);
                  } else {
                    // The first's journal stands beside the file: the second waits for the
                    // first's lock before it looks at the file, and asks only once the first
                    // is done and its journal gone.
                    EXPECT_FALSE(second.ReadUntil("Are you sure (Y/N) ? ", 1))
                        << "asked while the first was still writing: " << second.out();
                    EXPECT_TRUE(second.Running()) << "did not wait for the first: " << second.out();
                    kill(first.pid(), SIGCONT);
                    ASSERT_TRUE(ReadToQuestion(second));
                    second.Send("y\n");
                  }
                  EXPECT_EQ(second.Finish(), 0) << second.out();
                  EXPECT_EQ(second.err(), "");
                },
                Place::kTmpfs,
                [&](const fs::path& dest) {
                  s.before->replace(0, kPatch.size(), kPatch);  // the second's run
                  GrownWhole(s, dest);
                });
            s.dest = "tmp/target.bin";  // for the message
          },
      .status = 0,
      .last = Writing(1073742336, "DEST")};
}

// The scratch file that takes a stream's bytes past the MiB held in memory goes where an unset
// TMPDIR sends it, /tmp itself, when TMPDIR is set but empty: not to the working directory, which
// the user here may not write. It is seen among the tool's open files while the question waits.
Row ScratchWhereAnUnsetTmpdirSendsIt(bool set_but_empty) {
  return {.name = set_but_empty ? "a_stream_past_memory_with_tmpdir_empty_spills_into_tmp"
                                : "a_stream_past_memory_with_tmpdir_unset_spills_into_tmp",
          .needs_root = "run the tool as another user",
          .not_under_wine = "the Windows build takes the user's temporary directory",
          .act =
              [set_but_empty](Scene& s) {
                Typical(s);
                s.source_changed = true;  // the source is the stream
                s.run = Pattern((1 << 20) + (512 << 10));
                ASSERT_EQ(mkfifo((s.dir / "fifo").c_str(), 0666), 0);
                chmod((s.dir / "target.bin").c_str(), 0666);
                chmod(s.dir.c_str(), 0755);
                ChildOptions o = Tool(s, {"fifo", "0", "target.bin", "200", "180000"});
                o.uid = 65534;
                std::optional<std::string> tmpdir;
                if (const char* value = getenv("TMPDIR"))
                  tmpdir = value;
                if (set_but_empty)
                  o.environment.push_back({"TMPDIR", ""});
                else
                  unsetenv("TMPDIR");
                Child child(o);
                if (tmpdir)
                  setenv("TMPDIR", tmpdir->c_str(), 1);
                const fs::path fifo = s.dir / "fifo";
                // The writer opens its end once the tool opens the other, and stops where the tool
                // is gone.
                std::thread writer([&] {
                  int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
                  for (size_t done = 0; fd >= 0 && done < s.run.size();) {
                    ssize_t n = write(fd, s.run.data() + done, s.run.size() - done);
                    if (n <= 0)
                      break;
                    done += static_cast<size_t>(n);
                  }
                  if (fd >= 0)
                    close(fd);
                });
                std::vector<std::string> scratch;
                bool asked = ReadToQuestion(child);
                EXPECT_TRUE(asked) << child.err();
                if (asked) {
                  const fs::path fds = "/proc/" + std::to_string(child.pid()) + "/fd";
                  for (const auto& entry : fs::directory_iterator(fds)) {
                    std::error_code error;
                    std::string target = fs::read_symlink(entry.path(), error).string();
                    if (target.find("(deleted)") != std::string::npos)
                      scratch.push_back(target);
                  }
                  EXPECT_EQ(scratch.size(), 1u) << "the open files removed from their directory";
                  for (const std::string& target : scratch) {
                    EXPECT_TRUE(std::regex_match(target, std::regex(R"(/tmp/[^/]+ \(deleted\))")))
                        << target;
                  }
                }
                child.Send("y\n");
                Ended(s, child);
                // A writer still waiting for a reader is let go.
                int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (reader >= 0)
                  close(reader);
                writer.join();
                chmod(s.dir.c_str(), 0777);
              },
          .status = 0,
          .last = Writing(512 + (1 << 20) + (512 << 10), "DEST")};
}

// Whether `size` bytes of `a` from `a_at` are those of `b` from `b_at`, read a MiB at a time.
bool SameBytes(const fs::path& a, int64_t a_at, const fs::path& b, int64_t b_at, int64_t size) {
  int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
  int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
  std::string x(1 << 20, '\0'), y(1 << 20, '\0');
  bool same = fa >= 0 && fb >= 0;
  for (int64_t done = 0; same && done < size;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(size - done, 1 << 20));
    same = pread(fa, x.data(), n, a_at + done) == static_cast<ssize_t>(n) &&
           pread(fb, y.data(), n, b_at + done) == static_cast<ssize_t>(n) &&
           std::memcmp(x.data(), y.data(), n) == 0;
    done += static_cast<int64_t>(n);
  }
  close(fa);
  close(fb);
  return same;
}

// A file system of the kernel's in an image file on a tmpfs of its own, through a loop device;
// unmounted again when it goes.
struct ImageOnTmpfs {
  ImageOnTmpfs(const fs::path& dir, const std::string& type, int mib)
      : tmp(dir / "img", "size=3g"), path(dir / type) {
    if (!tmp.mounted)
      return;
    fs::path image = tmp.path / "fs.img";
    WriteFile(image, "");
    fs::resize_file(image, static_cast<uintmax_t>(mib) << 20);
    fs::create_directory(path);
    std::string quiet = " >/dev/null 2>&1";
    mounted =
        system(("mkfs." + type + " -q " + image.string() + quiet).c_str()) == 0 &&
        system(("mount -o loop " + image.string() + " " + path.string() + quiet).c_str()) == 0;
  }
  ~ImageOnTmpfs() {
    if (mounted)
      umount2(path.c_str(), MNT_DETACH);
  }
  int64_t Free() const {
    struct statvfs vfs;
    return statvfs(path.c_str(), &vfs) == 0 ? static_cast<int64_t>(vfs.f_bavail * vfs.f_frsize)
                                            : -1;
  }
  Tmpfs tmp;
  fs::path path;
  bool mounted = false;
};

// Why a row cannot be shown here: `program` missing, or, with `sharing`, a build that shares no
// blocks between files.
std::function<std::string()> Needs(const std::string& program, bool sharing = false) {
  return [=] {
    if (sharing && !SPLICANT_HAVE_CLONE_RANGE)
      return std::string("this build shares no blocks between files");
    return system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0 ? std::string()
                                                                               : "needs " + program;
  };
}

// The run lands in holes of a file on a tmpfs that holds only part of it, and the write fails
// part-way. A run of at most the bound is kept (its holes cost nothing) and what was written goes
// again, as holes; one byte more and it is not kept: what was written stays.
Row FailingInTheHoles(int64_t length, bool kept) {
  return {
      .name = std::string("write_fails_in_the_holes_of_a_sparse_destination_") +
              (kept ? "run_of_the_bound" : "run_over_the_bound"),
      .needs_root = "mount a small tmpfs",
      .not_under_wine = "Wine cannot mount",
      .act =
          [=](Scene& s) {
            Tmpfs tmp(s.dir / "small", "size=4m");
            ASSERT_TRUE(tmp.mounted);
            const fs::path dest = tmp.path / "target.bin";
            const int64_t size = int64_t{80} << 20;
            std::string before(static_cast<size_t>(size), '\0');
            before.replace(0, 4, "head");
            before.replace(static_cast<size_t>(size) - 4, 4, "tail");
            WriteFile(dest, "head");
            fs::resize_file(dest, static_cast<uintmax_t>(size));
            int fd = open(dest.c_str(), O_WRONLY);
            ASSERT_EQ(pwrite(fd, "tail", 4, size - 4), 4);
            close(fd);
            struct stat st;
            ASSERT_EQ(stat(dest.c_str(), &st), 0);
            const blkcnt_t blocks = st.st_blocks;
            WriteFile(s.dir / "patch.bin", Pattern(static_cast<size_t>(length)));
            s.result = RunTool(Tool(s, {"patch.bin", "0", "small/target.bin", "100000"}), "y\n");
            std::string after = ReadFile(dest);
            EXPECT_EQ(after.size(), before.size());
            ASSERT_EQ(stat(dest.c_str(), &st), 0);
            if (kept) {
              EXPECT_TRUE(after == before) << "not put back";
              EXPECT_EQ(st.st_blocks, blocks) << "the holes were filled";
            } else {
              EXPECT_FALSE(after == before) << "a run over the bound was kept by copying";
              EXPECT_TRUE(after.substr(0, 0x100000) == before.substr(0, 0x100000));
            }
            s.dest = "small/target.bin";
            s.checked_here = true;
            fs::remove(s.dir / "patch.bin");
          },
      .status = 1,
      .last = WriteError("DEST")};
}

// No room beside the destination for the bytes a run would replace: nothing is written.
Row NoRoomToKeep() {
  return {.name = "no_room_to_keep_the_bytes_the_run_would_replace",
          .needs_root = "mount a small tmpfs",
          .not_under_wine = "Wine cannot mount",
          .act =
              [](Scene& s) {
                Tmpfs tmp(s.dir / "small", "size=4m");
                ASSERT_TRUE(tmp.mounted);
                const std::string before = Pattern((3 << 20) + (1 << 19));
                WriteFile(tmp.path / "target.bin", before);
                WriteFile(s.dir / "patch.bin", Pattern(3 << 20).substr(5));
                s.result = RunTool(Tool(s, {"patch.bin", "0", "small/target.bin", "0"}), "y\n");
                EXPECT_TRUE(ReadFile(tmp.path / "target.bin") == before) << "written after all";
                s.dest = "small/target.bin";
                s.checked_here = true;
                fs::remove(s.dir / "patch.bin");
              },
          .status = 1,
          .last = WriteError("DEST")};
}

// Another program cuts the destination to `cut` bytes behind a FUSE mount, as another client of
// a network file system would, while a write of a 32 MiB run into it (the one at 16 MiB) is held
// in flight there: let go, that write lands past the cut and grows the file again, zeros
// between. The undo cuts the file back to where that write began, and where the file system
// shows holes on to where the hole before it begins, the first block boundary at or past the
// cut, never below it; the kept bytes go back only below that, and a terminal is told the size
// the file is left at. Cuts: to a block boundary, within a block, to nothing. Interrupted while
// the write is held, it ends by the signal once the undo is done, with the same line after
// "interrupted;".
Row CutWhileAWriteIsInFlight(int64_t cut, const std::string& to, bool interrupted = false) {
  return {.name = "cut_to_" + to + "_while_a_write_into_the_run_is_in_flight" +
                  (interrupted ? "_then_sigint" : ""),
          .needs_root = "mount a tmpfs and a FUSE file system",
          .not_under_wine = "Wine cannot mount",
          .act =
              [=](Scene& s) {
                Tmpfs tmp(s.dir / "tmp", "size=512m");
                ASSERT_TRUE(tmp.mounted);
                const std::string before = Pattern(64 << 20);
                WriteFile(tmp.path / "src.bin", std::string(32 << 20, 'S'));
                const fs::path backing = tmp.path / "backing";
                const int64_t held_from = 16 << 20;
                HeldWriteFs fuse(backing, s.dir / "held", "/target.bin", held_from);
                ASSERT_TRUE(fuse.mounted);
                const fs::path dest = backing / "target.bin";
                WriteFile(dest, before);
                ChildOptions o = Tool(s, {"tmp/src.bin", "0", "held/target.bin", "0"});
                o.stderr_on_terminal = true;
                Child child(o);
                ASSERT_TRUE(ReadToQuestion(child));
                child.Send("y\n");
                int64_t offset = 0, size = 0;
                ASSERT_TRUE(fuse.WaitUntilHeld(offset, size)) << "no write came past 16 MiB";
                ASSERT_EQ(truncate(dest.c_str(), cut), 0);
                if (interrupted)
                  kill(child.pid(), SIGINT);
                fuse.Release();
                Ended(s, child);
                // The run is written a MiB at a time: the held write is where one of the tool's
                // began.
                ASSERT_EQ(offset, held_from);
                // A tmpfs holds a file in pages. Without a look at the holes the cut-back stops
                // where the held write began.
                const int64_t page = sysconf(_SC_PAGESIZE);
                const int64_t left =
                    SPLICANT_HAVE_SEEK_DATA ? (cut + page - 1) / page * page : held_from;
                EXPECT_EQ(fs::file_size(dest), static_cast<uintmax_t>(left)) << "not cut back";
                EXPECT_TRUE(ReadFile(dest) == before.substr(0, static_cast<size_t>(left)))
                    << "not put back below the end it is left at";
                const std::string line = std::string("splicant: held/target.bin: ") +
                                         (interrupted ? "interrupted; " : "") +
                                         "another program cut it to " + std::to_string(left) +
                                         " bytes while the run was written";
                EXPECT_NE(Unfolded(s.result.err).find(line), std::string::npos) << s.result.err;
                s.dest = "held/target.bin";
                s.checked_here = true;
                s.terminal = true;
              },
          .status = interrupted ? 128 + SIGINT : 1,
          .last = interrupted ? "" : WriteError("DEST"),
          .unavailable = [] { return HeldWriteFsUnavailable(); }};
}

// Another program cuts the destination, on tmpfs, to 8 MiB and grows it again to its 64 MiB while
// the last step of a 32 MiB run at its end is under way: the tool read the step's bytes out of the
// tests' FUSE file system, which holds that read, after its look at the destination. The step's
// write lands past the cut and ends where the file ends, so that the size is right and its last
// byte data; the bytes the one before wrote, just below it, are a hole. The run is not there
// whole: the tool fails as cut, never reports success, and the bytes below the cut stay as they
// were, the file at the size the other program gave it, nothing above the cut put back into what
// it cut away. Only a build that asks for holes sees it.
Row CutAndGrownBackWhileTheLastStepIsInFlight() {
  return {
      .name = "cut_to_8_mib_and_grown_back_while_the_last_step_of_the_run_is_in_flight",
      .needs_root = "mount a tmpfs and a FUSE file system",
      .not_under_wine = "Wine cannot mount",
      .act =
          [](Scene& s) {
            Tmpfs tmp(s.dir / "tmp", "size=512m");
            ASSERT_TRUE(tmp.mounted);
            const int64_t size = 64 << 20, run = 32 << 20, cut = 8 << 20, step = 1 << 20;
            const std::string before = Pattern(size);
            const fs::path backing = tmp.path / "backing";
            const int64_t held_from = run - step;
            // The run is read for its journal first, then to be copied: the copy's read is held.
            HeldWriteFs fuse(backing, s.dir / "held", "/src.bin", held_from, 2);
            ASSERT_TRUE(fuse.mounted);
            WriteFile(backing / "src.bin", std::string(run, 'S'));
            const fs::path dest = tmp.path / "target.bin";
            WriteFile(dest, before);
            ChildOptions o = Tool(s, {"held/src.bin", "0", "tmp/target.bin", "2000000"});
            o.stderr_on_terminal = true;
            Child child(o);
            ASSERT_TRUE(ReadToQuestion(child));
            child.Send("y\n");
            int64_t offset = 0, length = 0;
            ASSERT_TRUE(fuse.WaitUntilHeld(offset, length)) << "no read came at the last step";
            // The run is read a MiB at a time: the held read is the last step's.
            ASSERT_EQ(offset, held_from);
            ASSERT_EQ(truncate(dest.c_str(), cut), 0);
            ASSERT_EQ(truncate(dest.c_str(), size), 0);
            fuse.Release();
            Ended(s, child);
            const std::string after = ReadFile(dest);
            ASSERT_EQ(after.size(), static_cast<size_t>(size)) << "not left at its size";
            EXPECT_TRUE(after.substr(0, cut) == before.substr(0, cut))
                << "not as it was below the cut";
            EXPECT_TRUE(after.substr(cut, size - step - cut) ==
                        std::string(size - step - cut, '\0'))
                << "put back into what the other program cut away";
            const std::string line =
                "splicant: tmp/target.bin: another program cut it to 8388608 bytes while the run "
                "was written";
            EXPECT_NE(Unfolded(s.result.err).find(line), std::string::npos) << s.result.err;
            s.dest = "tmp/target.bin";
            s.checked_here = true;
            s.terminal = true;
          },
      .status = 1,
      .last = WriteError("DEST"),
      .unavailable =
          [] {
            if (!SPLICANT_HAVE_SEEK_DATA)
              return std::string("this build cannot ask for holes: it checks by size alone");
            return HeldWriteFsUnavailable();
          }};
}

// A program that maps the destination into its memory (a viewer, an indexer) keeps Windows from
// making it shorter: the growth of a run that fails cannot be cut back. The bytes the run
// replaced still go back, and the failure is not hidden.
Row CutBackRefusedByAMapping() {
  return {.name = "cut_back_refused_while_another_program_maps_the_file",
          .needs_root = nullptr,
          .not_under_wine = nullptr,
          .act =
              [](Scene& s) {
                Typical(s);
                ChildOptions o = Tool(s, {});
                o.raw_command_line = "patch.bin 0 target.bin 3F0";
                o.environment.push_back(
                    {"SPLICANT_MAP_FILE", WindowsPath((s.dir / "target.bin").string())});
                Child child(o);
                ASSERT_TRUE(ReadToQuestion(child));
                // The source shrinks, so the copy fails after the growth.
                ASSERT_EQ(truncate((s.dir / "patch.bin").c_str(), 8), 0);
                child.Send("y\n");
                Ended(s, child);
                std::string after = ReadFile(s.dir / "target.bin");
                EXPECT_EQ(after.size(), 0x3F0u + 64) << "cut back after all";
                EXPECT_EQ(after.substr(0, kTarget.size()), kTarget) << "not put back";
                s.dest = "patch.bin";  // the message names the source
                s.checked_here = true;
                fs::remove(s.dir / "patch.bin");
              },
          .status = 1,
          .last = ReadError("DEST"),
          .unavailable =
              [] {
                return UnderWine()
                           ? std::string()
                           : std::string("a mapping keeps only Windows from making a file shorter");
              }};
}

// 32 MiB of a file replaced, kept in a file beside it, then 1 GiB of growth: `act` ends it there
// (an interrupt, a source cut short), and what the run replaced is put back.
Row Over32MiB(const std::string& what, const std::function<void(Child&, const fs::path&)>& act,
              int status, const std::string& last) {
  return {.name = what + "_during_a_run_over_32_mib_of_a_file",
          .needs_root = "mount a tmpfs for a large source",
          .not_under_wine = "Wine cannot mount",
          .act =
              [=](Scene& s) {
                Tmpfs tmp(s.dir / "tmp", "size=3g");
                ASSERT_TRUE(tmp.mounted);
                ASSERT_NO_FATAL_FAILURE(MakeLarge(tmp.path / "big.bin", 1024));
                const std::string before = Pattern((32 << 20) + 0x200);
                WriteFile(tmp.path / "target.bin", before);
                Child child(Tool(s, {"tmp/big.bin", "0", "tmp/target.bin", "200"}));
                ASSERT_TRUE(ReadToQuestion(child));
                child.Send("y\n");
                ASSERT_TRUE(WaitUntilHolding(tmp.path, (int64_t{1024} + 32 + 32 + 16) << 20));
                ASSERT_TRUE(child.Running()) << "the copy ended before the test could act on it";
                act(child, tmp.path);
                Ended(s, child);
                EXPECT_TRUE(ReadFile(tmp.path / "target.bin") == before) << "not put back";
                s.checked_here = true;
              },
          .status = status,
          .last = last};
}

// A run that replaces 48 MiB inside a file on a FUSE file system (a bindfs mirror, or a disk
// image of the FUSE drivers', or of FAT, which the kernel mounts): `signal_number` SIGINT ends it
// part-way, and what it replaced is put back; SIGKILL ends it part-way, leaving its journal, and
// the next run, declined, puts it back; 0 lets it end. Whatever way it ends, the directory then
// holds what it held: the kept bytes leave no file of the tool's, nor one a driver keeps for an
// open file the tool removed. The copy is caught once the run's first
// bytes show; where the signal came once it was complete and committed, which shows nothing of
// the undo, it is made again.
Row RunInsideAFile(std::optional<ImageFs> disk, int signal_number) {
  const std::string on = disk ? ImageFsName(*disk) : "fuse";
  const std::string name = signal_number == SIGINT ? "sigint_during_a_run_inside_a_file_on_" + on
                           : signal_number == SIGKILL
                               ? "sigkill_during_a_run_inside_a_file_on_" + on
                               : "run_inside_a_file_on_" + on;
  std::function<std::string()> unavailable = FuseUnavailable;
  if (disk)
    unavailable = [fs = *disk] { return ImageUnavailable(fs); };
  return {.name = name,
          .needs_root = disk ? "mount a disk image" : "mount a FUSE file system",
          .not_under_wine = "Wine's own view of a file written through a FUSE driver lags behind",
          .act =
              [=](Scene& s) {
                Tmpfs tmp(s.dir / "tmp", "size=512m");
                ASSERT_TRUE(tmp.mounted);
                std::optional<ImageMount> image;
                std::optional<FuseMirror> mirror;
                fs::path dir;
                if (disk) {
                  image.emplace(*disk, tmp.path / "disk.img", s.dir / on, 128);
                  ASSERT_TRUE(image->mounted);
                  dir = image->path;
                } else {
                  mirror.emplace(tmp.path / "backing", s.dir / on);
                  ASSERT_TRUE(mirror->mounted);
                  dir = mirror->path;
                }
                const std::string before = Pattern(56 << 20);
                const std::string run = Pattern((48 << 20) + 9).substr(9);
                WriteFile(tmp.path / "src.bin", run);
                const fs::path dest = dir / "target.bin";
                std::string patched = before;
                patched.replace(0x100000, run.size(), run);
                bool caught = false;
                for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
                  // Made anew: fusefat sets no file's size, so a file rewritten in place through an
                  // open that truncates it does not hold what was written.
                  fs::remove(dest);
                  WriteFile(dest, before);
                  ASSERT_TRUE(ReadFile(dest) == before);
                  const std::vector<std::string> entries = Entries(dir);
                  Child child(Tool(s, {"tmp/src.bin", "0", on + "/target.bin", "100000"}));
                  ASSERT_TRUE(ReadToQuestion(child));
                  child.Send("y\n");
                  int fd = open(dest.c_str(), O_RDONLY | O_CLOEXEC);
                  ASSERT_GE(fd, 0);
                  char now[16];
                  while (signal_number != 0 && child.Running() &&
                         pread(fd, now, sizeof now, 0x100000) == 16 &&
                         std::memcmp(now, before.data() + 0x100000, sizeof now) == 0) {
                  }
                  close(fd);
                  bool sent = signal_number != 0 && child.Running() &&
                              kill(child.pid(), signal_number) == 0;
                  Ended(s, child);
                  if (signal_number == SIGKILL) {
                    // A kill leaves the journal, at most, and the next run over the file, which
                    // is declined, puts the killed one back first.
                    std::vector<std::string> with_journal = entries;
                    with_journal.push_back(".target.bin.splicant-journal");
                    std::sort(with_journal.begin(), with_journal.end());
                    const std::vector<std::string> left = Entries(dir);
                    EXPECT_TRUE(left == entries || left == with_journal)
                        << "the kill left more than the journal";
                    Child again(Tool(s, {"tmp/src.bin", "0", on + "/target.bin", "100000"}));
                    ASSERT_TRUE(ReadToQuestion(again));
                    again.Send("n\n");
                    EXPECT_EQ(again.Finish(), 0);
                  }
                  std::string after = ReadFile(dest);
                  EXPECT_EQ(Entries(dir), entries) << "the directory does not hold what it held";
                  if (signal_number != 0 && (!sent || after == patched))
                    continue;
                  caught = true;
                  // A build that does not tell a fusefat mount apart loses the journal there
                  // (its table past the kept bytes is refused), and a kill leaves the run partly
                  // written.
                  const bool journals = !disk || *disk != ImageFs::kFatFuse ||
                                        (SPLICANT_HAVE_STATFS_TYPE && SPLICANT_HAVE_OFD_LOCKS);
                  if (signal_number == SIGKILL && journals) {
                    EXPECT_TRUE(after == before) << "the killed run was not put back";
                  }
                  if (signal_number == SIGINT) {
                    EXPECT_EQ(s.result.status, 128 + SIGINT);
                    EXPECT_TRUE(after == before) << "not put back";
                  } else if (signal_number == 0) {
                    EXPECT_TRUE(after == patched) << "not written";
                  }
                }
                if (!caught)
                  GTEST_SKIP() << "the copy outran the test five times";
                s.passing_left = PassingNames(dir);
                s.killed = signal_number == SIGKILL;
                s.dest = on + "/target.bin";  // for the message; gone with the mount
                s.checked_here = true;
              },
          .status = signal_number == 0 ? 0 : 128 + signal_number,
          .last = signal_number == 0 ? Writing(58720256, "DEST") : "",
          .unavailable = unavailable};
}

// A file mounted alone in a directory of another file system (a bind mount of the file itself);
// unmounted again when it goes.
struct BoundFile {
  BoundFile(const fs::path& file, const fs::path& where) : path(where) {
    WriteFile(path, "");
    mounted = mount(file.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BoundFile() {
    if (mounted)
      umount2(path.c_str(), MNT_DETACH);
  }
  fs::path path;
  bool mounted = false;
};

// A run of 512 MiB, far over what is kept by copying, inside a file on xfs reached by a name on
// another file system: a symbolic link to it, or the file mounted alone there. The bytes are kept
// on the file's own file system all the same, by sharing its blocks, and shared back when an
// interrupt ends the copy; the directory of that other name holds nothing new.
Row ThroughANameElsewhere(bool bound) {
  return {
      .name = std::string("sigint_during_a_run_inside_a_file_on_xfs_") +
              (bound ? "mounted_alone_elsewhere" : "reached_through_a_link"),
      .needs_root = "mount an xfs",
      .not_under_wine = "Wine cannot mount",
      .act =
          [=](Scene& s) {
            ImageOnTmpfs xfs(s.dir, "xfs", 2048);
            ASSERT_TRUE(xfs.mounted);
            ASSERT_NO_FATAL_FAILURE(MakeLarge(xfs.tmp.path / "big.bin", 512));
            fs::create_directory(xfs.path / "images");
            const fs::path target = xfs.path / "images" / "target.bin";
            ASSERT_TRUE(fs::copy_file(xfs.tmp.path / "big.bin", target));
            ASSERT_EQ(system(("sync -f " + xfs.path.string()).c_str()), 0);
            fs::create_directory(s.dir / "elsewhere");
            std::optional<BoundFile> bind;
            if (bound) {
              bind.emplace(target, s.dir / "elsewhere" / "image.bin");
              ASSERT_TRUE(bind->mounted);
            } else {
              fs::create_symlink(target, s.dir / "elsewhere" / "image.bin");
            }
            const std::vector<std::string> entries = Entries(s.dir / "elsewhere");
            // Acted on once the run's first bytes show.
            int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            char original[16], now[16];
            ASSERT_EQ(pread(fd, original, sizeof original, 0x1000), 16);
            Child child(Tool(s, {"img/big.bin", "0", "elsewhere/image.bin", "1000", "1FFFF000"}));
            ASSERT_TRUE(child.ReadUntil("Are you sure (Y/N) ? ")) << child.out();
            child.Send("y\n");
            while (child.Running() && pread(fd, now, sizeof now, 0x1000) == 16 &&
                   std::memcmp(now, original, sizeof now) == 0) {
            }
            close(fd);
            ASSERT_TRUE(child.Running()) << "the copy ended before the test could act on it";
            kill(child.pid(), SIGINT);
            Ended(s, child);
            EXPECT_TRUE(SameBytes(target, 0, xfs.tmp.path / "big.bin", 0, int64_t{512} << 20))
                << "not put back";
            EXPECT_EQ(Entries(s.dir / "elsewhere"), entries);
            s.checked_here = true;
          },
      .status = 128 + SIGINT,
      .last = "",
      .unavailable = Needs("mkfs.xfs", true)};
}

// Runs that replace bytes of an existing file and end early: what they replaced is put back, so
// that the file is what it was, byte for byte and in size, and a run within one file can simply
// be made again.
std::vector<Row> RunsOverExistingBytes() {
  const char* not_under_wine = "Wine cannot mount";
  return {
      Over32MiB(
          "sigint", [](Child& c, const fs::path&) { kill(c.pid(), SIGINT); }, 128 + SIGINT, ""),
      Over32MiB(
          "source_cut_short",
          [](Child&, const fs::path& tmp) {
            ASSERT_EQ(truncate((tmp / "big.bin").c_str(), 16 << 20), 0);
          },
          1, ReadError("tmp/big.bin")),
      {.name = "copy_on_write_overwrite_on_a_nearly_full_btrfs",
       .needs_root = "mount a btrfs",
       .not_under_wine = not_under_wine,
       .act =
           [](Scene& s) {
             // Overwriting shares nothing on a copy-on-write file system: every block written needs
             // a new one, and the disk fills part-way. The kept blocks go back without any space.
             ImageOnTmpfs btrfs(s.dir, "btrfs", 256);
             ASSERT_TRUE(btrfs.mounted);
             ASSERT_NO_FATAL_FAILURE(MakeLarge(btrfs.path / "target.bin", 48));
             ASSERT_NO_FATAL_FAILURE(MakeLarge(s.dir / "patch.bin", 48));
             ASSERT_EQ(truncate((s.dir / "patch.bin").c_str(), (48 << 20) - 4096), 0);
             ASSERT_EQ(system(("sync -f " + btrfs.path.string()).c_str()), 0);
             // All but 16 MiB taken.
             int64_t filler = btrfs.Free() - (16 << 20);
             ASSERT_GT(filler, 0);
             std::string fill =
                 "fallocate -l " + std::to_string(filler) + " " + (btrfs.path / "filler").string();
             ASSERT_EQ(system(fill.c_str()), 0);
             ASSERT_EQ(system(("sync -f " + btrfs.path.string()).c_str()), 0);
             const std::string before = ReadFile(btrfs.path / "target.bin");
             const int64_t free_before = btrfs.Free();
             s.result = RunTool(Tool(s, {"patch.bin", "0", "btrfs/target.bin", "1000"}), "y\n");
             EXPECT_TRUE(ReadFile(btrfs.path / "target.bin") == before) << "not put back";
             ASSERT_EQ(system(("sync -f " + btrfs.path.string()).c_str()), 0);
             EXPECT_GE(btrfs.Free(), free_before - (1 << 20)) << "the space used did not come back";
             s.dest = "btrfs/target.bin";
             s.checked_here = true;
             fs::remove(s.dir / "patch.bin");
           },
       .status = 1,
       .last = WriteError("DEST"),
       .unavailable = Needs("mkfs.btrfs")},
      {.name = "sigint_during_a_run_inside_a_file_on_xfs",
       .needs_root = "mount an xfs",
       .not_under_wine = not_under_wine,
       .act =
           [](Scene& s) {
             // A run of 512 MiB, far over what is kept by copying, inside a file whose blocks xfs
             // shares: they are kept by sharing them and shared back.
             ImageOnTmpfs xfs(s.dir, "xfs", 2048);
             ASSERT_TRUE(xfs.mounted);
             ASSERT_NO_FATAL_FAILURE(MakeLarge(xfs.tmp.path / "big.bin", 512));
             ASSERT_TRUE(fs::copy_file(xfs.tmp.path / "big.bin", xfs.path / "target.bin"));
             ASSERT_EQ(system(("sync -f " + xfs.path.string()).c_str()), 0);
             struct statvfs vfs;
             ASSERT_EQ(statvfs(xfs.path.c_str(), &vfs), 0);
             const int64_t used = static_cast<int64_t>((vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize);
             Child child(Tool(s, {"img/big.bin", "0", "xfs/target.bin", "1000", "1FFFF000"}));
             ASSERT_TRUE(ReadToQuestion(child));
             child.Send("y\n");
             ASSERT_TRUE(WaitUntilHolding(xfs.path, used + (16 << 20)));
             ASSERT_TRUE(child.Running()) << "the copy ended before the test could act on it";
             kill(child.pid(), SIGINT);
             Ended(s, child);
             EXPECT_EQ(fs::file_size(xfs.path / "target.bin"), uintmax_t{512} << 20);
             EXPECT_TRUE(SameBytes(xfs.path / "target.bin", 0, xfs.tmp.path / "big.bin", 0,
                                   int64_t{512} << 20))
                 << "not put back";
             s.checked_here = true;
           },
       .status = 128 + SIGINT,
       .last = "",
       .unavailable = Needs("mkfs.xfs", true)},
      {.name = "sigint_during_an_overlapping_run_within_one_file",
       .needs_root = "mount an xfs",
       .not_under_wine = not_under_wine,
       .act =
           [](Scene& s) {
             // Backward, from the run's end: its own source is overwritten as it goes, and is put
             // back with the rest, so that the command can simply be made again.
             ImageOnTmpfs xfs(s.dir, "xfs", 2048);
             ASSERT_TRUE(xfs.mounted);
             const fs::path f = xfs.path / "f";
             ASSERT_NO_FATAL_FAILURE(MakeLarge(xfs.tmp.path / "before", 512));
             ASSERT_TRUE(fs::copy_file(xfs.tmp.path / "before", f));
             ASSERT_EQ(system(("sync -f " + xfs.path.string()).c_str()), 0);
             struct statvfs vfs;
             ASSERT_EQ(statvfs(xfs.path.c_str(), &vfs), 0);
             const int64_t used = static_cast<int64_t>((vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize);
             const std::vector<std::string> command = {"xfs/f", "0", "xfs/f", "100000", "1F000000"};
             Child child(Tool(s, command));
             ASSERT_TRUE(ReadToQuestion(child));
             child.Send("y\n");
             ASSERT_TRUE(WaitUntilHolding(xfs.path, used + (16 << 20)));
             ASSERT_TRUE(child.Running()) << "the copy ended before the test could act on it";
             kill(child.pid(), SIGINT);
             Ended(s, child);
             EXPECT_TRUE(SameBytes(f, 0, xfs.tmp.path / "before", 0, int64_t{512} << 20))
                 << "not put back";
             Result again = RunTool(Tool(s, command), "y\n");
             EXPECT_EQ(again.status, 0) << again.out;
             EXPECT_TRUE(SameBytes(f, 0x100000, xfs.tmp.path / "before", 0, 0x1F000000) &&
                         SameBytes(f, 0, xfs.tmp.path / "before", 0, 0x100000))
                 << "made again, the run is not what it should be";
             s.checked_here = true;
           },
       .status = 128 + SIGINT,
       .last = "",
       .unavailable = Needs("mkfs.xfs", true)},
  };
}

// Another program that holds a lock of one kind on the whole of `path` until it goes: a process
// of its own, as a record lock belongs to its process and would go with any file the test
// closes.
enum class LockKind { kFlock, kRecord };
class LockHolder {
 public:
  LockHolder(const fs::path& path, LockKind kind) {
    int ready[2];
    if (pipe(ready) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      int fd = open(path.c_str(), O_RDWR);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      bool locked = fd >= 0 && (kind == LockKind::kFlock ? flock(fd, LOCK_EX | LOCK_NB) == 0
                                                         : fcntl(fd, F_SETLK, &lock) == 0);
      if (locked && write(ready[1], "L", 1) == 1) {
        for (;;)
          pause();
      }
      _exit(1);
    }
    close(ready[1]);
    char c = 0;
    held = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool held = false;

 private:
  pid_t pid_ = -1;
};

// The typical splice while another process holds a write lock of each kind other programs take:
// flock's (flock(1), scripts) and a record lock (fcntl: databases, virtual machines). Both are
// waited for, whichever layer the tool was built on; SIGINT then ends the wait with nothing
// changed.
std::vector<Row> LocksOfEitherKind() {
  std::vector<Row> rows;
  for (LockKind kind : {LockKind::kFlock, LockKind::kRecord}) {
    rows.push_back({.name = std::string(kind == LockKind::kFlock ? "flock" : "record_lock") +
                            "_held_by_another_process_then_SIGINT",
                    .needs_root = nullptr,
                    .not_under_wine = "a lock taken on the Linux side does not hold Windows locks",
                    .act =
                        [=](Scene& s) {
                          Typical(s);
                          LockHolder holder(s.dir / "target.bin", kind);
                          ASSERT_TRUE(holder.held);
                          Child child(Tool(s, {"patch.bin", "0", "target.bin", "200"}));
                          ASSERT_TRUE(ReadToQuestion(child));
                          child.Send("y\n");
                          Sleep(300);
                          EXPECT_TRUE(child.Running()) << "did not wait for the lock";
                          EXPECT_EQ(ReadFile(s.dir / "target.bin"), kTarget)
                              << "written under the lock";
                          kill(child.pid(), SIGINT);
                          Ended(s, child);
                        },
                    .status = 128 + SIGINT,
                    .last = ""});
  }
  return rows;
}

// The source is the very file standard input reads from, named as /dev/stdin or by its own name,
// a file or a device, and its first byte is "y": that byte is the run's, never the answer.
// Standard input reads as its end, and the answer is no.
std::vector<Row> SourceThatIsStandardInput() {
  const std::string source = "y\n" + kPatch.substr(2);
  auto splice = [=](Scene& s, const std::string& name, const std::string& input) {
    WriteFile(s.dir / "target.bin", kTarget);
    s.before = kTarget;
    ChildOptions o = Tool(s, {name, "0", "target.bin", "200"});
    o.stdin_fd = open(input.c_str(), O_RDONLY);
    ASSERT_GE(o.stdin_fd, 0);
    s.result = RunTool(o);
    close(o.stdin_fd);
    EXPECT_EQ(ReadFile(s.dir / "target.bin"), kTarget) << "overwritten without a question";
  };
  return {
      {.name = "dev_stdin_from_a_file_that_begins_with_y",
       .needs_root = nullptr,
       .not_under_wine = "/dev/stdin is no Windows name",
       .act =
           [=](Scene& s) {
             WriteFile(s.dir / "yes.bin", source);
             splice(s, "/dev/stdin", (s.dir / "yes.bin").string());
           },
       .status = 0,
       .last = kAborted},
      {.name = "source_by_its_own_name_also_standard_input",
       .needs_root = nullptr,
       .not_under_wine =
           "Wine tells no file identity of a standard input handed over from the host",
       .act =
           [=](Scene& s) {
             WriteFile(s.dir / "yes.bin", source);
             splice(s, "yes.bin", (s.dir / "yes.bin").string());
           },
       .status = 0,
       .last = kAborted},
      {.name = "dev_stdin_from_a_device_that_begins_with_y",
       .needs_root = "attach a loop device",
       .not_under_wine = "Wine opens no host devices",
       .act =
           [=](Scene& s) {
             WriteFile(s.dir / "disk.img", source + std::string(4096 - source.size(), '\0'));
             Loop loop(s.dir / "disk.img");
             ASSERT_FALSE(loop.device.empty());
             splice(s, "/dev/stdin", loop.device);
           },
       .status = 0,
       .last = kAborted},
  };
}

// A small stack limit (ulimit -s): the write-back needs little stack, and reaches what it needs
// before the first change, so a splice that grows the file (or makes one) is written whole.
std::vector<Row> SmallStack() {
  std::vector<Row> rows;
  for (rlim_t kib : {rlim_t{24}, rlim_t{32}}) {
    for (bool fresh : {false, true}) {
      rows.push_back({.name = (fresh ? "fresh_copy_under_a_stack_limit_of_"
                                     : "growing_splice_under_a_stack_limit_of_") +
                              std::to_string(kib) + "_kib",
                      .needs_root = nullptr,
                      .not_under_wine = "Wine needs far more stack of its own",
                      .act =
                          [=](Scene& s) {
                            WriteFile(s.dir / "patch.bin", kPatch);
                            if (fresh) {
                              s.dest = "new.bin";
                            } else {
                              WriteFile(s.dir / "target.bin", kTarget);
                              s.before = kTarget;
                            }
                            ChildOptions o = Tool(s, {"patch.bin", "0", s.dest, "3F0"});
                            o.stack_limit = kib << 10;
                            s.result = RunTool(o, "y\n");
                            s.at = 0x3F0;
                            EXPECT_EQ(ReadFile(s.dir / s.dest).substr(0x3F0), kPatch);
                          },
                      .status = 0,
                      .last = Writing(1072, "DEST"),
                      .unavailable =
                          [] {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
                            return std::string(
                                "the sanitizers' runtime needs far more stack of its own");
#else
                            return std::string();
#endif
                          }});
    }
  }
  return rows;
}

// Whether `text` holds `line` as a line of its own.
bool HasLine(const std::string& said, const std::string& line) {
  // Wine's console hides the cursor before what a program writes to it and shows it after.
  std::string text = said;
  for (const std::string cursor : {"\033[?25l", "\033[?25h"}) {
    for (size_t at = text.find(cursor); at != std::string::npos; at = text.find(cursor, at))
      text.erase(at, cursor.size());
  }
  return text.find(line + "\n") == 0 || text.find("\n" + line + "\n") != std::string::npos ||
         text.find("\r" + line + "\n") != std::string::npos ||
         text.find("\n" + line + "\r\n") != std::string::npos || text.find(line + "\r\n") == 0;
}

// Waits until the byte at `offset` of `path` is no longer `was` (the copy has reached it) or the
// child has ended; true in the first case.
bool UntilChanged(const fs::path& path, int64_t offset, char was, const Child& child) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char now = was;
  while (child.Running() && pread(fd, &now, 1, offset) == 1 && now == was) {
  }
  close(fd);
  return now != was;
}

// Another program that ignores the lock cuts the destination to 8 MiB while a 32 MiB run inside
// it is written (the tool is held still meanwhile, so that the cut comes mid-copy): the copy
// stops, nothing is grown back, the kept bytes go back below the end the other program left, and
// no success is reported. Let run on it fails; interrupted, it ends by the signal. A terminal is
// told the size either way. Where the copy outran the test, it is made again.
Row CutShortByAnotherProgram(bool interrupted) {
  return {.name = std::string("cut_to_8_mib_during_a_run_inside_a_file") +
                  (interrupted ? "_then_sigint" : ""),
          .needs_root = "mount a tmpfs",
          .not_under_wine = "Wine cannot mount",
          .act =
              [=](Scene& s) {
                Tmpfs tmp(s.dir / "tmp", "size=512m");
                ASSERT_TRUE(tmp.mounted);
                const std::string before = Pattern(64 << 20);
                WriteFile(tmp.path / "src.bin", std::string(32 << 20, 'S'));
                const fs::path dest = tmp.path / "target.bin";
                const int64_t cut = 8 << 20;
                bool caught = false;
                for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
                  WriteFile(dest, before);
                  ChildOptions o = Tool(s, {"tmp/src.bin", "0", "tmp/target.bin", "200"});
                  o.stderr_on_terminal = true;
                  Child child(o);
                  ASSERT_TRUE(ReadToQuestion(child));
                  child.Send("y\n");
                  bool stopped = UntilChanged(dest, 0x200, before[0x200], child) &&
                                 kill(child.pid(), SIGSTOP) == 0;
                  if (stopped) {
                    ASSERT_EQ(truncate(dest.c_str(), cut), 0);
                    if (interrupted)
                      kill(child.pid(), SIGINT);
                    kill(child.pid(), SIGCONT);
                  }
                  Ended(s, child);
                  caught = stopped && s.result.out.find("*> Writing") == std::string::npos;
                }
                if (!caught)
                  GTEST_SKIP() << "the copy outran the test five times";
                EXPECT_EQ(fs::file_size(dest), uintmax_t{8} << 20) << "grown again";
                EXPECT_TRUE(ReadFile(dest) == before.substr(0, cut))
                    << "not put back below the cut";
                EXPECT_TRUE(
                    HasLine(Unfolded(s.result.err), std::string("splicant: tmp/target.bin: ") +
                                                        (interrupted ? "interrupted; " : "") +
                                                        "another program cut it to 8388608 bytes "
                                                        "while the run was written"))
                    << s.result.err;
                EXPECT_EQ(s.result.err.find("left as it was"), std::string::npos) << s.result.err;
                s.dest = "tmp/target.bin";
                s.checked_here = true;
                s.terminal = true;
              },
          .status = interrupted ? 128 + SIGINT : 1,
          .last = interrupted ? "" : WriteError("DEST")};
}

// Another program cuts a file the run grows to a size between its old and its new one while the
// run is written (the tool held still meanwhile): the cut is the one thing said, for the growth
// is theirs to have cut, not the tool's to cut back; the bytes the run replaced go back, all of
// them below the end the other program left. Where the copy outran the test, it is made again.
Row CutBetweenTheOldAndTheNewSize() {
  return {.name = "cut_between_the_old_and_the_new_size_during_a_growing_run",
          .needs_root = "mount a tmpfs",
          .not_under_wine = "Wine cannot mount",
          .act =
              [](Scene& s) {
                Tmpfs tmp(s.dir / "tmp", "size=512m");
                ASSERT_TRUE(tmp.mounted);
                // 16 MiB, grown to 40 by a run of 32 at 8, and cut to 24.
                const std::string before = Pattern(16 << 20);
                WriteFile(tmp.path / "src.bin", std::string(32 << 20, 'S'));
                const fs::path dest = tmp.path / "target.bin";
                const int64_t at = 8 << 20, cut = 24 << 20;
                bool caught = false;
                for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
                  WriteFile(dest, before);
                  ChildOptions o = Tool(s, {"tmp/src.bin", "0", "tmp/target.bin", "800000"});
                  o.stderr_on_terminal = true;
                  o.columns = 300;
                  Child child(o);
                  ASSERT_TRUE(ReadToQuestion(child));
                  child.Send("y\n");
                  bool stopped =
                      UntilChanged(dest, at, before[at], child) && kill(child.pid(), SIGSTOP) == 0;
                  if (stopped) {
                    ASSERT_EQ(truncate(dest.c_str(), cut), 0);
                    kill(child.pid(), SIGCONT);
                  }
                  Ended(s, child);
                  caught = stopped && s.result.out.find("*> Writing") == std::string::npos;
                }
                if (!caught)
                  GTEST_SKIP() << "the copy outran the test five times";
                EXPECT_EQ(fs::file_size(dest), static_cast<uintmax_t>(cut)) << "grown or cut again";
                EXPECT_TRUE(ReadFile(dest).substr(0, before.size()) == before) << "not put back";
                const std::string said = WithoutPreview(Unfolded(s.result.err), "tmp/target.bin");
                EXPECT_TRUE(HasLine(said,
                                    "splicant: tmp/target.bin: another program cut it to "
                                    "25165824 bytes while the run was written"))
                    << said;
                EXPECT_EQ(said.find("could not be cut back"), std::string::npos) << said;
                EXPECT_EQ(said.find("could not be put back"), std::string::npos) << said;
                s.dest = "tmp/target.bin";
                s.checked_here = true;
                s.terminal = true;
              },
          .status = 1,
          .last = WriteError("DEST")};
}

// Whether the process `pid` waits in a write to its standard output, as /proc tells.
bool WritingToStdout(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  std::string fd;
  in >> number >> fd;
  return number == SYS_write && fd == "0x1";
}

// An interrupt that comes once the run is committed, while the tool is telling its success (held
// in its write to a standard output whose pipe the test filled beforehand): the patch stands,
// standard output holds the whole dialogue, the success line included, and only then does the
// tool end by the signal.
Row SignalAfterTheCommit() {
  return {.name = "sigint_after_the_commit_while_the_success_is_told",
          .needs_root = "read another process's system call in /proc",
          .not_under_wine = "the Windows build's output goes through Wine",
          .act =
              [](Scene& s) {
                Typical(s);
                Child child(Tool(s, {"patch.bin", "0", "target.bin", "200"}));
                ASSERT_TRUE(ReadToQuestion(child));
                const std::string asked = child.out();
                // The pipe filled up: the tool's next line waits until the test reads.
                int pipe = open(("/proc/" + std::to_string(child.pid()) + "/fd/1").c_str(),
                                O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                ASSERT_GE(pipe, 0);
                std::string filler;
                for (const std::string block(4096, 'F');;) {
                  ssize_t n = write(pipe, block.data(), block.size());
                  if (n <= 0)
                    break;
                  filler.append(static_cast<size_t>(n), 'F');
                }
                close(pipe);
                child.Send("y\n");
                bool waiting = false;
                for (int i = 0; i < 1000 && !waiting && child.Running(); ++i) {
                  waiting = WritingToStdout(child.pid());
                  if (!waiting)
                    Sleep(10);
                }
                ASSERT_TRUE(waiting) << "the tool did not come to its success line";
                kill(child.pid(), SIGINT);
                Ended(s, child);
                // The test's own bytes left out, in the middle.
                const std::string& out = s.result.out;
                ASSERT_GE(out.size(), asked.size() + filler.size());
                EXPECT_TRUE(out.compare(0, asked.size(), asked) == 0 &&
                            out.compare(asked.size(), filler.size(), filler) == 0);
                EXPECT_EQ(out.substr(asked.size() + filler.size()),
                          Writing(kTarget.size(), "target.bin"))
                    << "not the whole dialogue";
                std::string want = kTarget;
                want.replace(0x200, kPatch.size(), kPatch);
                EXPECT_TRUE(ReadFile(s.dir / "target.bin") == want) << "the patch does not stand";
                s.checked_here = true;
                s.signalled_after_commit = true;
              },
          .status = 128 + SIGINT,
          .last = ""};
}

// Sets or clears the immutable flag of `path`, as chattr +i / -i does.
bool SetImmutable(const fs::path& path, bool immutable) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0)
    close(fd);
  return done;
}

// The destination made immutable (chattr +i) once a run over its 64 MiB has begun: neither the
// growth nor the bytes the run replaced can be undone, and a terminal is told exactly which bytes
// differ from before, not the whole range that was kept.
Row MadeImmutableMidCopy() {
  return {
      .name = "destination_made_immutable_during_a_run_over_64_mib_of_it",
      .needs_root = "mount an ext4 and set the immutable flag",
      .not_under_wine = "Wine cannot mount",
      .act =
          [](Scene& s) {
            // ext4 refuses a write to an immutable file through a descriptor opened before; tmpfs
            // does not.
            ImageOnTmpfs ext4(s.dir, "ext4", 1400);
            ASSERT_TRUE(ext4.mounted);
            const Tmpfs& tmp = ext4.tmp;
            {
              // 1 GiB of one byte, which the destination holds nowhere: every byte written shows.
              const std::string block(1 << 20, 'S');
              int fd = open((tmp.path / "src.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
              ASSERT_GE(fd, 0);
              for (int i = 0; i < 1024; ++i)
                ASSERT_EQ(write(fd, block.data(), block.size()), 1 << 20);
              close(fd);
            }
            const fs::path dest = ext4.path / "target.bin";
            const std::string before(64 << 20, 'b');
            WriteFile(dest, before);
            ChildOptions o = Tool(s, {"img/src.bin", "0", "ext4/target.bin", "200"});
            o.stderr_on_terminal = true;
            Child child(o);
            ASSERT_TRUE(ReadToQuestion(child));
            child.Send("y\n");
            // Held still while the flag is set, so that it comes mid-copy.
            ASSERT_TRUE(UntilChanged(dest, 0x200 + (1 << 20), 'b', child) &&
                        kill(child.pid(), SIGSTOP) == 0)
                << "the copy ended before the test could act on it";
            ASSERT_TRUE(SetImmutable(dest, true));
            kill(child.pid(), SIGCONT);
            Ended(s, child);
            ASSERT_TRUE(SetImmutable(dest, false));
            // The bytes that differ from before, of the 64 MiB that were kept.
            std::string after(before.size(), '\0');
            int fd = open(dest.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(pread(fd, after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
            close(fd);
            size_t first = 0;
            while (first < after.size() && after[first] == before[first])
              ++first;
            size_t last = after.size();
            while (last > first && after[last - 1] == before[last - 1])
              --last;
            ASSERT_LT(first, last) << "nothing was written before the flag came";
            if (last == after.size())
              GTEST_SKIP() << "the copy passed the kept bytes before the flag came";
            std::smatch said;
            ASSERT_TRUE(std::regex_search(
                s.result.err, said,
                std::regex("splicant: ext4/target\\.bin: bytes 0x([0-9A-F]+)-0x([0-9A-F]+) could "
                           "not be put back\n")))
                << s.result.err;
            EXPECT_EQ(std::stoull(said[1].str(), nullptr, 16), first);
            EXPECT_EQ(std::stoull(said[2].str(), nullptr, 16), last - 1);
            s.dest = "ext4/target.bin";
            s.checked_here = true;
            s.terminal = true;
          },
      .status = 1,
      .last = WriteError("DEST"),
      .unavailable = Needs("mkfs.ext4")};
}

// A run that starts inside a hole, off a block boundary, interrupted: the block the run's first
// write allocated goes again, so that the file holds as much space as it did.
Row InterruptedInsideAHole() {
  return {.name = "sigint_during_a_run_that_starts_inside_a_hole_off_a_block_boundary",
          .needs_root = "mount a tmpfs for a large source",
          .not_under_wine = "Wine cannot mount",
          .act =
              [](Scene& s) {
                Tmpfs tmp(s.dir / "tmp", "size=3g");
                ASSERT_TRUE(tmp.mounted);
                ASSERT_NO_FATAL_FAILURE(MakeLarge(tmp.path / "big.bin", 1024));
                const fs::path dest = tmp.path / "target.bin";
                // One block of data, then a hole to 64 MiB.
                WriteFile(dest, std::string(4096, 'h'));
                fs::resize_file(dest, uintmax_t{64} << 20);
                const std::string before = ReadFile(dest);
                struct stat st {};
                ASSERT_EQ(stat(dest.c_str(), &st), 0);
                const blkcnt_t blocks = st.st_blocks;
                Child child(Tool(s, {"tmp/big.bin", "0", "tmp/target.bin", "1010"}));
                ASSERT_TRUE(ReadToQuestion(child));
                child.Send("y\n");
                ASSERT_TRUE(WaitUntilHolding(tmp.path, (int64_t{1024} + 16) << 20));
                ASSERT_TRUE(child.Running()) << "the copy ended before the test could act on it";
                kill(child.pid(), SIGINT);
                Ended(s, child);
                EXPECT_TRUE(ReadFile(dest) == before) << "not put back";
                ASSERT_EQ(stat(dest.c_str(), &st), 0);
                EXPECT_EQ(st.st_blocks, blocks) << "the hole came back allocated";
                s.checked_here = true;
              },
          .status = 128 + SIGINT,
          .last = ""};
}

// A run of 1 MiB, kept in memory, over a hole that data follows, fails for space inside the
// hole: the hole goes again, and the data after it, which the run never reached, comes back as
// it was.
Row FailingInAHoleThatDataFollows() {
  return {.name = "write_fails_in_a_hole_that_data_follows_run_kept_in_memory",
          .needs_root = "mount a small tmpfs",
          .not_under_wine = "Wine cannot mount",
          .act =
              [](Scene& s) {
                Tmpfs tmp(s.dir / "small", "size=2m");
                ASSERT_TRUE(tmp.mounted);
                const fs::path dest = tmp.path / "target.bin";
                std::string before(1 << 20, '\0');
                const std::string data = Pattern(1 << 19);
                before.replace(1 << 19, data.size(), data);
                WriteFile(dest, "");
                fs::resize_file(dest, before.size());
                int fd = open(dest.c_str(), O_WRONLY);
                ASSERT_EQ(pwrite(fd, data.data(), data.size(), 1 << 19),
                          static_cast<ssize_t>(data.size()));
                close(fd);
                // Less room left than the hole would take.
                WriteFile(tmp.path / "filler",
                          std::string((1 << 20) + (1 << 19) - (64 << 10), 'f'));
                struct stat st {};
                ASSERT_EQ(stat(dest.c_str(), &st), 0);
                const blkcnt_t blocks = st.st_blocks;
                WriteFile(s.dir / "patch.bin", std::string(1 << 20, 'p'));
                s.result = RunTool(Tool(s, {"patch.bin", "0", "small/target.bin", "0"}), "y\n");
                EXPECT_TRUE(ReadFile(dest) == before) << "not put back";
                ASSERT_EQ(stat(dest.c_str(), &st), 0);
                // Only a build that can punch holes makes one again.
                if (SPLICANT_HAVE_PUNCH_HOLE) {
                  EXPECT_EQ(st.st_blocks, blocks) << "the hole was filled";
                }
                s.dest = "small/target.bin";
                s.checked_here = true;
                fs::remove(s.dir / "patch.bin");
              },
          .status = 1,
          .last = WriteError("DEST")};
}

std::vector<Row> Rows() {
  std::vector<Row> rows = {
      {.name = "no_dev_null_and_no_standard_input",
       .needs_root = "mount an empty /dev",
       .not_under_wine = "Wine needs /dev itself",
       .act =
           [](Scene& s) {
             Typical(s);
             ChildOptions o = Tool(s, {"patch.bin", "0", "target.bin", "200"});
             o.no_dev = true;
             o.no_stdin = true;
             s.result = RunTool(o);
           },
       .status = 0,
       .last = kAborted},
      {.name = "no_dev_null_and_no_standard_output",
       .needs_root = "mount an empty /dev",
       .not_under_wine = "Wine needs /dev itself",
       .act =
           [](Scene& s) {
             Typical(s);
             ChildOptions o = Tool(s, {"patch.bin", "0", "target.bin", "200"});
             o.no_dev = true;
             o.no_stdout = true;
             s.result = RunTool(o, "y\n");
             EXPECT_EQ(ReadFile(s.dir / "target.bin").substr(512, 64), kPatch);
           },
       .status = 0,
       .last = ""},
      {.name = "device_whose_write_back_fails_late",
       .needs_root = "attach a loop device",
       .not_under_wine = nullptr,
       .act =
           [](Scene& s) {
             // A loop device over a file on a file system too small to hold what is written: the
             // writes land in the cache, and only the flush meets the full disk.
             Tmpfs tmp(s.dir / "small", "size=1m");
             ASSERT_TRUE(tmp.mounted);
             std::string backing = (tmp.path / "backing").string();
             WriteFile(backing, "");
             ASSERT_EQ(truncate(backing.c_str(), 64 << 20), 0);
             Loop loop(backing);
             ASSERT_FALSE(loop.device.empty());
             s.dest = loop.device;
             s.device = true;
             ASSERT_NO_FATAL_FAILURE(MakeLarge(s.dir / "patch.bin", 8));
             s.source_changed = true;
             s.result = RunTool(Tool(s, {"patch.bin", "0", s.dest, "0"}), "y\n");
           },
       .status = 1,
       .last = WriteError("DEST")},
      Signalled(SIGINT, "SIGINT", false),
      Signalled(SIGTERM, "SIGTERM", false),
      Signalled(SIGHUP, "SIGHUP", false),
      Signalled(SIGINT, "SIGINT", true),
      Signalled(SIGTERM, "SIGTERM", true),
      Signalled(SIGHUP, "SIGHUP", true),
      Signalled(SIGQUIT, "SIGQUIT", false),
      Signalled(SIGUSR1, "SIGUSR1", false),
      Signalled(SIGALRM, "SIGALRM", true),
      HeldLock(SIGINT, "SIGINT"),
      HeldLock(SIGTERM, "SIGTERM"),
      {.name = "appended_during_the_copy_then_interrupted",
       .needs_root = "mount a tmpfs for a large source",
       .not_under_wine =
           "a write from the Linux side past the end races Wine's own view of the size",
       .act =
           [](Scene& s) {
             // The undo cuts back only a growth that is still where it was left: bytes another
             // program appended meanwhile stay, and so does the growth under them.
             s.before = kTarget;
             LargeCopy(
                 s,
                 [&](Child& c) {
                   int fd = open((s.dir / "tmp" / s.dest).c_str(), O_WRONLY | O_APPEND);
                   ASSERT_GE(fd, 0);
                   ASSERT_EQ(write(fd, "APPENDED", 8), 8);
                   close(fd);
                   kill(c.pid(), SIGINT);
                 },
                 Place::kTmpfs,
                 [&](const fs::path& dest) {
                   const int64_t grown = 0x200 + (int64_t{1} << 30);
                   EXPECT_EQ(static_cast<int64_t>(fs::file_size(dest)), grown + 8);
                   int fd = open(dest.c_str(), O_RDONLY);
                   char head[0x200], tail[8];
                   EXPECT_EQ(pread(fd, head, sizeof head, 0), 0x200);
                   EXPECT_EQ(pread(fd, tail, sizeof tail, grown), 8);
                   close(fd);
                   EXPECT_EQ(std::string(head, sizeof head), kTarget.substr(0, 0x200));
                   EXPECT_EQ(std::string(tail, sizeof tail), "APPENDED");
                 });
           },
       .status = 128 + SIGINT,
       .last = ""},
      {.name = "cut_short_by_another_writer_during_the_copy",
       .needs_root = "mount a tmpfs for a large source",
       .not_under_wine = "a truncation from the Linux side races Wine's own view of the size",
       .act =
           [](Scene& s) {
             // The run's second half is a hole, which lands past the destination's old end: nothing
             // is written there, so a cut made while the first half is copied stays. Success would
             // be a lie; the file is left as the other program made it.
             Tmpfs tmp(s.dir / "tmp", "size=3g");
             ASSERT_TRUE(tmp.mounted);
             ASSERT_NO_FATAL_FAILURE(MakeLarge(tmp.path / "big.bin", 1024));
             ASSERT_EQ(truncate((tmp.path / "big.bin").c_str(), int64_t{2} << 30), 0);
             WriteFile(tmp.path / "target.bin", kTarget);
             Child child(Tool(s, {"tmp/big.bin", "0", "tmp/target.bin", "200"}));
             ASSERT_TRUE(ReadToQuestion(child));
             child.Send("y\n");
             ASSERT_TRUE(WaitUntilHolding(tmp.path, (int64_t{1024} + 16) << 20));
             ASSERT_TRUE(child.Running()) << "the copy ended before the test could act on it";
             ASSERT_EQ(truncate((tmp.path / "target.bin").c_str(), 8 << 20), 0);
             Ended(s, child);
             EXPECT_LT(fs::file_size(tmp.path / "target.bin"), 0x200 + (uint64_t{2} << 30));
             EXPECT_EQ(ReadFile(tmp.path / "target.bin").substr(0, 0x200),
                       kTarget.substr(0, 0x200));
             s.dest = "tmp/target.bin";
             s.checked_here = true;
           },
       .status = 1,
       .last = WriteError("DEST")},
      {.name = "no_descriptor_left_for_the_write_back_on_fuse",
       .needs_root = "mount a FUSE file system",
       .not_under_wine = "Wine needs many descriptors of its own",
       .act =
           [](Scene& s) {
             // Standard input, output and error, the source and the destination: five. On a file
             // system that may report a failed write only at a close, the write-back needs one
             // more, and finds that out before it changes anything.
             Typical(s);
             FuseMirror mirror(s.dir / "backing", s.dir / "fuse");
             ASSERT_TRUE(mirror.mounted);
             WriteFile(mirror.path / "target.bin", kTarget);
             ChildOptions o = Tool(s, {"patch.bin", "0", "fuse/target.bin", "3FF"});
             o.open_files_limit = 5;
             s.result = RunTool(o, "y\n");
             EXPECT_EQ(ReadFile(mirror.path / "target.bin"), kTarget);
             s.dest = "fuse/target.bin";  // for the message; gone with the mount
             s.checked_here = true;
           },
       .status = 1,
       .last = WriteError("DEST"),
       .unavailable = FuseUnavailable},
      {.name = "second_device_node_of_one_device",
       .needs_root = "attach a loop device and make a device node",
       .not_under_wine = "Wine opens no host device nodes",
       .act =
           [](Scene& s) {
             // A chroot's or a container's /dev holds nodes of its own for the same devices: the
             // overlap must be seen through them, or the copy reads bytes it has just written.
             const std::string before = Pattern(4 << 20);
             WriteFile(s.dir / "disk.img", before);
             {
               Loop loop(s.dir / "disk.img");
               ASSERT_FALSE(loop.device.empty());
               struct stat st;
               ASSERT_EQ(stat(loop.device.c_str(), &st), 0);
               ASSERT_EQ(mknod((s.dir / "node").c_str(), S_IFBLK | 0600, st.st_rdev), 0);
               s.result = RunTool(Tool(s, {loop.device, "0", "node", "100000", "300000"}), "y\n");
             }
             EXPECT_TRUE(ReadFile(s.dir / "disk.img") == Moved(before, 0, 0x100000, 0x300000))
                 << "the run was copied over itself";
             s.dest = "node";
             s.device = true;
           },
       .status = 0,
       .last = Writing(4194304, "DEST")},
      {.name = "one_file_through_an_overlay_and_its_upper_layer",
       .needs_root = "mount an overlay file system",
       .not_under_wine = "Wine cannot mount",
       .act =
           [](Scene& s) {
             Tmpfs tmp(s.dir / "t", "size=64m");
             ASSERT_TRUE(tmp.mounted);
             for (const char* d : {"lower", "upper", "work", "merged"})
               fs::create_directory(tmp.path / d);
             const std::string before = Pattern(3 << 20);
             WriteFile(tmp.path / "upper" / "f", before);
             std::string options = "lowerdir=" + (tmp.path / "lower").string() +
                                   ",upperdir=" + (tmp.path / "upper").string() +
                                   ",workdir=" + (tmp.path / "work").string();
             ASSERT_EQ(
                 mount("overlay", (tmp.path / "merged").c_str(), "overlay", 0, options.c_str()), 0)
                 << strerror(errno);
             s.result = RunTool(Tool(s, {"t/merged/f", "0", "t/upper/f", "10", "2FFFF0"}), "y\n");
             umount((tmp.path / "merged").c_str());
             EXPECT_TRUE(ReadFile(tmp.path / "upper" / "f") == Moved(before, 0, 0x10, 0x2FFFF0))
                 << "the run was copied over itself";
             s.dest = "t/upper/f";
             s.checked_here = true;
           },
       .status = 0,
       .last = Writing(3145728, "DEST")},
      {.name = "loop_device_smaller_than_the_run",
       .needs_root = "attach a loop device",
       .not_under_wine = "Wine opens no host devices",
       .act =
           [](Scene& s) {
             const std::string before = Pattern(1 << 20);
             WriteFile(s.dir / "disk.img", before);
             WriteFile(s.dir / "patch.bin", Pattern(2 << 20));
             {
               Loop loop(s.dir / "disk.img");
               ASSERT_FALSE(loop.device.empty());
               s.dest = loop.device;
               s.result = RunTool(Tool(s, {"patch.bin", "0", loop.device, "0"}), "y\n");
             }
             EXPECT_EQ(s.result.out.find(kQuestion), std::string::npos) << "asked in vain";
             EXPECT_TRUE(ReadFile(s.dir / "disk.img") == before) << "the device was written";
             s.device = true;
             fs::remove(s.dir / "patch.bin");
           },
       .status = 1,
       .last = WriteError("DEST")},
      {.name = "interrupt_at_the_prompt",
       .needs_root = nullptr,
       .not_under_wine = "Wine hands a program the console's Ctrl-C only once it asks for it",
       .act =
           [](Scene& s) {
             Typical(s);
             Child child(Tool(s, {"patch.bin", "0", "target.bin", "200"}));
             ASSERT_TRUE(ReadToQuestion(child));
             kill(child.pid(), SIGINT);
             s.result.status = child.Finish();
             s.result.out = child.out();
           },
       .status = 128 + SIGINT,
       .last = ""},
      {.name = "sigkill_at_random_moments_of_a_fresh_copy",
       .needs_root = "mount a tmpfs for the copies",
       .not_under_wine = nullptr,
       .act =
           [](Scene& s) {
             Tmpfs tmp(s.dir / "tmp", "size=1g");
             ASSERT_TRUE(tmp.mounted);
             ASSERT_NO_FATAL_FAILURE(MakeLarge(tmp.path / "src.bin", 16));
             std::string source = ReadFile(tmp.path / "src.bin");
             std::mt19937 random(11);
             for (int i = 0; i < 20; ++i) {
               fs::remove(tmp.path / "new.bin");
               Child child(Tool(s, {"tmp/src.bin", "0", "tmp/new.bin", "0"}));
               Sleep(static_cast<int>(random() % 60));
               kill(child.pid(), SIGKILL);
               child.Finish();
               if (fs::exists(tmp.path / "new.bin")) {
                 EXPECT_TRUE(ReadFile(tmp.path / "new.bin") == source)
                     << "half-written at kill " << i;
               }
               // What a kill may leave of a copy: at most its passing name.
               std::vector<std::string> left = PassingNames(tmp.path);
               EXPECT_LE(left.size(), 1u) << "at kill " << i;
               for (const std::string& name : left) {
                 s.passing_left.push_back(name);
                 fs::remove(tmp.path / name);
               }
             }
             s.killed = true;
             s.before.reset();
             s.dest = "never.bin";
             s.result.status = 0;
           },
       .status = 0,
       .last = ""},
      {.name = "another_process_takes_the_fresh_name",
       .needs_root = "mount a tmpfs for a large source",
       .not_under_wine = nullptr,
       .act =
           [](Scene& s) {
             s.dest = "new.bin";
             s.before.reset();
             LargeCopy(s, [&](Child&) { WriteFile(s.dir / "tmp/new.bin", "theirs"); });
             EXPECT_EQ(ReadFile(s.dir / "new.bin"), "theirs");
             s.dest = "tmp/new.bin";  // for the message; gone with the tmpfs
           },
       .status = 1,
       .last = WriteError("DEST")},
      {.name = "fresh_copy_without_proc_by_an_unprivileged_user",
       .needs_root = "mount an empty /proc",
       .not_under_wine = "Wine needs /proc itself",
       .act =
           [](Scene& s) {
             // Without /proc a file made without a name can only be linked in by itself, which
             // Linux allows its opener from 6.10 on and before only to the privileged; the tool
             // must see which before it writes, and take a passing name where it cannot.
             WriteFile(s.dir / "patch.bin", kPatch);
             fs::permissions(s.dir / "patch.bin", static_cast<fs::perms>(0666));
             ChildOptions o = Tool(s, {"patch.bin", "0", "new.bin", "200"});
             o.no_proc = true;
             o.uid = 65534;
             s.result = RunTool(o);
             s.dest = "new.bin";
             s.before.reset();
           },
       .status = 0,
       .last = Writing(576, "DEST"),
       .unavailable =
           [] {
#if defined(__SANITIZE_ADDRESS__)
             return std::string("the address sanitizer's leak check needs /proc");
#else
             return std::string();
#endif
           }},
      {.name = "another_writer_appends_at_the_prompt_then_the_copy_fails",
       .needs_root = nullptr,
       .not_under_wine = nullptr,
       .act =
           [](Scene& s) {
             s.source_changed = true;
             AtThePrompt(s, [&] {
               // The source shrinks, so the copy fails after the growth.
               ASSERT_EQ(truncate((s.dir / "patch.bin").c_str(), 8), 0);
               int fd = open((s.dir / "target.bin").c_str(), O_WRONLY | O_APPEND);
               ASSERT_EQ(write(fd, "APPENDED", 8), 8);
               close(fd);
               s.before = kTarget + "APPENDED";
             });
             EXPECT_EQ(ReadFile(s.dir / "target.bin"), kTarget + "APPENDED");
           },
       .status = 1,
       .last = ReadError("patch.bin")},
      {.name = "two_splices_into_one_file_take_turns",
       .needs_root = nullptr,
       .not_under_wine = "a lock taken on the Linux side does not hold Windows locks",
       .act =
           [](Scene& s) {
             std::optional<ToolLock> lock;
             std::thread release;
             bool written_while_held = false;
             AtThePrompt(s, [&] {
               lock.emplace(s.dir / "target.bin", true);
               ASSERT_TRUE(lock->held);
               // Released while the tool waits for it; until then it has written nothing.
               release = std::thread([&] {
                 Sleep(400);
                 written_while_held = ReadFile(s.dir / "target.bin").substr(512, 64) == kPatch;
                 lock->Release();
               });
             });
             if (release.joinable())
               release.join();
             EXPECT_FALSE(written_while_held) << "the tool wrote while another held the lock";
             EXPECT_EQ(ReadFile(s.dir / "target.bin").substr(512, 64), kPatch);
           },
       .status = 0,
       .last = Writing(1024, "DEST")},
      {.name = "destination_shrinks_to_nothing_at_the_prompt",
       .needs_root = nullptr,
       .not_under_wine = nullptr,
       .act =
           [](Scene& s) {
             AtThePrompt(s, [&] {
               ASSERT_EQ(truncate((s.dir / "target.bin").c_str(), 0), 0);
               s.before = std::string(512, '\0');  // what the file reads as below the run now
             });
             EXPECT_EQ(fs::file_size(s.dir / "target.bin"), 576u);
           },
       .status = 0,
       .last = Writing(576, "DEST")},
      {.name = "destination_renamed_at_the_prompt",
       .needs_root = nullptr,
       .not_under_wine = nullptr,
       .act =
           [](Scene& s) {
             AtThePrompt(s, [&] { fs::rename(s.dir / "target.bin", s.dir / "moved.bin"); });
             EXPECT_EQ(ReadFile(s.dir / "moved.bin"), kTarget);
             s.before.reset();
           },
       .status = 1,
       .last = WriteError("DEST")},
      {.name = "destination_replaced_at_the_prompt",
       .needs_root = nullptr,
       .not_under_wine = nullptr,
       .act =
           [](Scene& s) {
             AtThePrompt(s, [&] {
               fs::rename(s.dir / "target.bin", s.dir / "old.bin");
               WriteFile(s.dir / "target.bin", "another file");
               s.before = "another file";
             });
             EXPECT_EQ(ReadFile(s.dir / "old.bin"), kTarget);
           },
       .status = 1,
       .last = WriteError("DEST")},
      {.name = "destination_removed_at_the_prompt",
       .needs_root = nullptr,
       .not_under_wine = nullptr,
       .act =
           [](Scene& s) {
             AtThePrompt(s, [&] { fs::remove(s.dir / "target.bin"); });
             s.before.reset();
             EXPECT_FALSE(fs::exists(s.dir / "target.bin"));
           },
       .status = 1,
       .last = WriteError("DEST")},
      {.name = "answer_ended_by_a_lone_cr_on_a_pipe_left_open",
       .needs_root = nullptr,
       .not_under_wine = nullptr,
       .act =
           [](Scene& s) {
             Typical(s);
             Child child(Tool(s, {"patch.bin", "0", "target.bin", "200"}));
             ASSERT_TRUE(ReadToQuestion(child));
             child.Send("y\r");
             ASSERT_TRUE(child.ReadUntil("to the file target.bin\r\n", 5))
                 << "waited for a byte after the CR";
             s.result.status = child.Finish();
             s.result.out = child.out();
           },
       .status = 0,
       .last = Writing(1024, "DEST")},
      {.name = "answer_line_without_end",
       .needs_root = nullptr,
       .not_under_wine = nullptr,
       .act =
           [](Scene& s) {
             Typical(s);
             ChildOptions o = Tool(s, {"patch.bin", "0", "target.bin", "200"});
             o.stdin_fd = open("/dev/zero", O_RDONLY);
             s.result = RunTool(o);
             close(o.stdin_fd);
           },
       .status = 0,
       .last = kAborted},
      {.name = "answer_line_past_the_bound_takes_nothing_after_it",
       .needs_root = nullptr,
       .not_under_wine = nullptr,
       .act =
           [](Scene& s) {
             Typical(s);
             WriteFile(s.dir / "answer", std::string(5000, 'y') + "\nnext\n");
             ChildOptions o = Tool(s, {"patch.bin", "0", "target.bin", "200"});
             o.stdin_fd = open((s.dir / "answer").c_str(), O_RDONLY);
             s.result = RunTool(o);
             EXPECT_EQ(lseek(o.stdin_fd, 0, SEEK_CUR), 4096);
             close(o.stdin_fd);
           },
       .status = 0,
       .last = Writing(1024, "DEST")},
      {.name = "fresh_name_too_long_for_the_closing_message",
       .needs_root = nullptr,
       .not_under_wine = nullptr,
       .act =
           [](Scene& s) {
             WriteFile(s.dir / "patch.bin", kPatch);
             // 4080 bytes in all, in directories that each stay within the system's limit.
             std::string name;
             while (name.size() < 4080 - 210)
               name += std::string(200, 'd') + "/";
             fs::create_directories(s.dir / name);
             std::string leaf(4080 - name.size(), 'n');
             s.result = RunTool(Tool(s, {"patch.bin", "0", name + leaf, "0"}));
             // The whole name is too long for the test's own calls; its directory is not.
             EXPECT_TRUE(fs::is_empty(s.dir / name));
             s.dest = "never.bin";
             s.before.reset();
           },
       .status = 1,
       .last = "Format result longer than 4096 characters.\r\n"},
      {.name = "dev_null_as_destination",
       .needs_root = nullptr,
       .not_under_wine = nullptr,
       .act =
           [](Scene& s) {
             Typical(s);
             s.dest = "/dev/null";
             s.device = true;
             s.result = RunTool(Tool(s, {"patch.bin", "0", "/dev/null", "0", "8"}), "y\n");
           },
       .status = 0,
       .last = Writing(8, "DEST")},
      {.name = "device_that_refuses_every_write",
       .needs_root = nullptr,
       .not_under_wine = "/dev/full has no counterpart among Windows files",
       .act =
           [](Scene& s) {
             Typical(s);
             s.dest = "/dev/full";
             s.device = true;
             s.result = RunTool(Tool(s, {"patch.bin", "0", "/dev/full", "0", "8"}), "y\n");
           },
       .status = 1,
       .last = WriteError("DEST")},
  };
  for (Row& row : FreshWithoutAnUnnamedFile(Place::kFuse))
    rows.push_back(std::move(row));
  for (const Disk& disk : Disks()) {
    for (Row& row : FreshWithoutAnUnnamedFile(Place::kImage, disk))
      rows.push_back(std::move(row));
  }
  for (const Disk& disk : Disks()) {
    for (Row& row : FreshOntoADisk(disk))
      rows.push_back(std::move(row));
    for (Row& row : ExistingFileOnADisk(disk))
      rows.push_back(std::move(row));
  }
  for (Row& row : RunsOverExistingBytes())
    rows.push_back(std::move(row));
  rows.push_back(ThroughANameElsewhere(false));
  rows.push_back(ThroughANameElsewhere(true));
  const int64_t bound = int64_t{64} << 20;  // the most that is kept by copying
  rows.push_back(FailingInTheHoles(bound, true));
  rows.push_back(FailingInTheHoles(bound + 1, false));
  rows.push_back(CutBackRefusedByAMapping());
  rows.push_back(NoRoomToKeep());
  rows.push_back(CutWhileAWriteIsInFlight(8 << 20, "8_mib"));
  rows.push_back(CutWhileAWriteIsInFlight((8 << 20) + 0x123, "within_a_block"));
  rows.push_back(CutWhileAWriteIsInFlight(0, "nothing"));
  rows.push_back(CutWhileAWriteIsInFlight(8 << 20, "8_mib", true));
  rows.push_back(CutAndGrownBackWhileTheLastStepIsInFlight());
  rows.push_back(CutShortByAnotherProgram(false));
  rows.push_back(CutShortByAnotherProgram(true));
  rows.push_back(MadeImmutableMidCopy());
  rows.push_back(InterruptedInsideAHole());
  rows.push_back(FailingInAHoleThatDataFollows());
  rows.push_back(CutBetweenTheOldAndTheNewSize());
  rows.push_back(SignalAfterTheCommit());
  for (int signal_number : {SIGINT, SIGKILL, 0}) {
    rows.push_back(RunInsideAFile(std::nullopt, signal_number));
    for (const Disk& disk : Disks())
      rows.push_back(RunInsideAFile(disk.fs, signal_number));
  }
  for (Row& row : LocksOfEitherKind())
    rows.push_back(std::move(row));
  for (Row& row : SourceThatIsStandardInput())
    rows.push_back(std::move(row));
  for (Row& row : SmallStack())
    rows.push_back(std::move(row));
  rows.push_back(PreallocatedImageKeepsItsBlocks());
  rows.push_back(IgnoredAtStartStaysIgnored());
  for (Row& row : OtherTerminatingSignals())
    rows.push_back(std::move(row));
  rows.push_back(SecondToolWaitsForTheFirst());
  rows.push_back(ScratchWhereAnUnsetTmpdirSendsIt(true));
  rows.push_back(ScratchWhereAnUnsetTmpdirSendsIt(false));
  return rows;
}

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

class AroundASplice : public ScratchTest, public ::testing::WithParamInterface<Row> {};

TEST_P(AroundASplice, LeaveWhatTheToolDidNotHaveToTouchAsItWas) {
  const Row& row = GetParam();
  if (UnderWine() && row.not_under_wine != nullptr)
    GTEST_SKIP() << "under Wine: " << row.not_under_wine;
  if (row.needs_root != nullptr)
    SKIP_UNLESS_ROOT(row.needs_root);
  if (row.unavailable) {
    if (std::string why = row.unavailable(); !why.empty())
      GTEST_SKIP() << why;
  }
  Scene s;
  s.dir = dir_;
  ASSERT_NO_FATAL_FAILURE(row.act(s));
  if (IsSkipped())
    return;
  const Result& r = s.result;

  if (row.status >= 0) {
    EXPECT_EQ(r.status, row.status) << r.out;
  } else {
    EXPECT_NE(r.status, 0) << "ended by a signal, as success";
  }
  if (!s.terminal) {
    EXPECT_EQ(r.err, "");
  }
  if (!row.last.empty()) {
    std::string last = row.last;
    if (size_t p = last.find("DEST"); p != std::string::npos)
      last.replace(p, 4, s.dest);
    ASSERT_GE(r.out.size(), last.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
  }
  if (r.status != 0 && !s.signalled_after_commit) {
    EXPECT_EQ(r.out.find("*> Writing"), std::string::npos) << "a failure reported as success";
  }

  // A fresh file's passing name goes with every end the tool sees coming; only a kill may leave
  // one, and then one a person can tell for the tool's own (six letters or digits here, sixteen
  // hexadecimal digits from the Windows build).
  std::vector<std::string> passing = s.passing_left;
  for (const std::string& name : PassingNames(s.dir))
    passing.push_back(name);
  if (!s.killed) {
    EXPECT_EQ(passing, std::vector<std::string>{}) << "a passing name left behind";
  }
  for (const std::string& name : passing) {
    EXPECT_TRUE(
        std::regex_match(name, std::regex(R"(\.splicant-([A-Za-z0-9]{6}|[0-9a-f]{16})\.tmp)")))
        << name;
  }
  if (s.device || s.checked_here)
    return;

  // The destination: its old size or its new one, and no byte outside the run changed.
  const fs::path dest = In(s, s.dest);
  const int64_t run_end = s.at + (s.length >= 0 ? s.length : static_cast<int64_t>(s.run.size()));
  if (s.before) {
    ASSERT_TRUE(fs::exists(dest));
    std::string after = ReadFile(dest);
    int64_t old_size = static_cast<int64_t>(s.before->size());
    int64_t size = static_cast<int64_t>(after.size());
    EXPECT_TRUE(size == old_size || size == std::max(old_size, run_end)) << "size " << size;
    // Ended before the commit, what the run replaced was kept and is put back.
    if (r.status != 0 && !s.not_kept) {
      EXPECT_TRUE(after == *s.before) << "not what it was: " << size << " bytes";
    }
    for (int64_t i = 0; i < std::min(size, old_size); ++i) {
      if (i >= s.at && i < run_end)
        continue;
      if (after[static_cast<size_t>(i)] != (*s.before)[static_cast<size_t>(i)]) {
        ADD_FAILURE() << "byte " << i << " outside the run changed";
        break;
      }
    }
  } else if (fs::exists(dest) && !s.run.empty()) {
    std::string after = ReadFile(dest);
    EXPECT_EQ(static_cast<int64_t>(after.size()), run_end) << "a fresh destination half-written";
    EXPECT_EQ(after.substr(static_cast<size_t>(s.at)), s.run);
  }
  // The source is only ever read.
  if (fs::exists(s.dir / "patch.bin") && !s.source_changed) {
    EXPECT_EQ(ReadFile(s.dir / "patch.bin"), kPatch);
  }
}

INSTANTIATE_TEST_SUITE_P(Situations, AroundASplice, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& row) { return row.param.name; });

}  // namespace
