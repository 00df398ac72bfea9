// What every test file shares: a scratch directory per test, reading and writing whole files, the
// bytes of a typical splice, the mounts and devices a situation is set up with, a lock taken as the
// tool takes it, and a writer that feeds a pipe.
#ifndef SPLICANT_TESTS_SCRATCH_H_
#define SPLICANT_TESTS_SCRATCH_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& bytes);
// Every regular file below `dir`, by its relative name, with its bytes.
std::map<std::string, std::string> Tree(const fs::path& dir);

// The typical splice: a 64-byte patch at 0x200 of a 1024-byte target.
inline const std::string kPatch =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/";
inline const std::string kTarget(1024, '.');

// 0..255 repeated with a drift: every offset of a copy shows in the result.
std::string Pattern(size_t size);

// `before` with `length` of its own bytes from `from` copied to `to`, as one buffer would.
std::string Moved(const std::string& before, size_t from, size_t to, size_t length);

void Sleep(int ms);

// A tmpfs of the test's own (root only), for sources large enough that a copy can be caught
// part-way; detached again when it goes.
struct Tmpfs {
  Tmpfs(const fs::path& where, const char* options);
  ~Tmpfs();
  fs::path path;
  bool mounted;
};

// A FUSE file system (bindfs, root only) that mirrors the directory `backing` at `where`: a
// real file system that makes no file without a name (O_TMPFILE), though it takes hard links.
// Unmounted again when it goes.
struct FuseMirror {
  FuseMirror(const fs::path& backing, const fs::path& where);
  ~FuseMirror();
  fs::path path;
  bool mounted = false;
};
// Why no FuseMirror can be mounted here; empty when one can (for root).
std::string FuseUnavailable();

// The tests' own FUSE file system (root only; tests/held_write_fs.cc): it mirrors the directory
// `backing` at `where`, caching nothing in the kernel, and holds the first write into the file
// `name` (below the mount) at or past `hold_from` until Release. The writer's call waits in the
// kernel meanwhile, while the test changes the backing file behind the mount, as another client
// of a network file system would. Unmounted again when it goes, a held write let go first.
// With `hold_read`, the first read of `name` at or past `hold_from` is held instead: a copy out
// of it waits between its look at the destination and its write there.
struct HeldWriteFs {
  // `hold_read` 1 holds the first read at or past `hold_from` instead of a write, 2 the first of
  // the second pass over the file.
  HeldWriteFs(const fs::path& backing, const fs::path& where, const std::string& name,
              int64_t hold_from, int hold_read = 0);
  ~HeldWriteFs();
  HeldWriteFs(const HeldWriteFs&) = delete;
  HeldWriteFs& operator=(const HeldWriteFs&) = delete;
  // Waits up to 10 seconds for the write to be held: its offset and size, false when none came.
  bool WaitUntilHeld(int64_t& offset, int64_t& size) const;
  // Lets the held write go on; a write that comes later is not held.
  void Release();
  fs::path path;
  bool mounted = false;

 private:
  fs::path control_;  // where it says that it holds the write, and is told to let it go
};
// Why no HeldWriteFs can be mounted here; empty when one can (for root).
std::string HeldWriteFsUnavailable();

// The file systems a disk image is made with here: one the kernel mounts through a loop device
// (xfs, vfat, ext4, btrfs), or one of the FUSE drivers for the file systems of sticks and Windows
// disks (exfat-fuse, fusefat, ntfs-3g), none of which makes a file without a name.
enum class ImageFs { kXfs, kVfat, kExt4, kBtrfs, kExfatFuse, kFatFuse, kNtfsFuse };
// Its name, as it may stand in a test's name.
std::string ImageFsName(ImageFs fs);
// Why no ImageMount of this kind can be mounted here; empty when one can (for root).
std::string ImageUnavailable(ImageFs fs);

// A file system of the kind `fs` (root only), made by its mkfs in a sparse image file of `mib`
// MiB at `image` and mounted at `where`. Unmounted, and its loop device let go, when it goes.
// A loop device over `backing` (root only), detached when it goes; `device` is empty when none
// could be attached.
struct Loop {
  explicit Loop(const fs::path& backing);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  std::string device;
};

struct ImageMount {
  ImageMount(ImageFs fs, const fs::path& image, const fs::path& where, int mib);
  ~ImageMount();
  fs::path path;
  bool mounted = false;
  std::optional<Loop> loop;  // the loop device a FUSE driver reads the image through, if any
};

// The file systems a VolatileDisk is made with.
enum class DiskFs { kExt4, kXfs };
// Its name, as it may stand in a test's name.
std::string DiskFsName(DiskFs fs);
// Why no VolatileDisk of this kind can be made here; empty when one can (for root).
std::string VolatileDiskUnavailable(DiskFs fs);

// A disk that loses what was not flushed when its power is cut (root only; the tests' own FUSE
// file system in tests/volatile_disk.cc): a disk image of `mib` MiB in `dir`, shown by a FUSE
// file system whose writes wait in a cache in memory until a flush, with a file system of the
// kind `fs` made on it through a loop device and mounted at `path`. It first moves the test
// into a mount namespace of its own, so that nothing it mounts is seen outside the test (which
// must still be one thread then); it unmounts everything, and lets its loop device go, when it
// goes, and a test that dies leaves none of it behind.
struct VolatileDisk {
  VolatileDisk(DiskFs fs, const fs::path& dir, int mib);
  ~VolatileDisk();
  VolatileDisk(const VolatileDisk&) = delete;
  VolatileDisk& operator=(const VolatileDisk&) = delete;
  // Cuts the power: of the blocks written since the last flush each is kept or dropped, as the
  // coins drawn from `seed` say; every write and flush fails with EIO afterwards. False when the
  // disk did not answer.
  bool Cut(uint64_t seed);
  // Comes back after the cut: the file system let go lazily, its loop device detached, the FUSE
  // file system started again on the same image with an empty cache, a loop device attached,
  // the file system's own check run, and the file system mounted again at `path`. False when
  // any of it fails (`problem` says what); the check's words are in `check_said` either way.
  bool Remount();
  // Blocks the disk holds unflushed now; -1 when it does not answer.
  int64_t Dirty();
  DiskFs kind;
  fs::path path;   // where the file system on the disk is mounted
  fs::path image;  // the disk image, as the FUSE file system shows it
  bool mounted = false;
  int64_t kept = 0, dropped = 0;  // the blocks the last cut kept and dropped
  std::string check_said;         // what the file system's check said at the last Remount
  std::string problem;            // what failed, empty while nothing did
  int64_t peak_kib = 0;           // the most memory a FUSE process of this disk held (VmHWM)

 private:
  bool Start(bool make);
  bool AttachLoop();
  void Stop();
  bool Fail(const std::string& what);
  std::string Ask(const std::string& command);
  fs::path backing_;
  fs::path fuse_;
  std::string device_;  // the loop device over `image`
  int held_ = -1;       // the loop device, open: it goes once nothing holds it
  pid_t daemon_ = -1;
  int to_daemon_ = -1;
  int from_daemon_ = -1;
};

// Writes `bytes` as the whole of the file at `path`, made where it is missing, and flushes it and
// its directory, as a program that means to keep it does: a power cut after it leaves them there.
// False where any of it failed.
bool WriteDurably(const fs::path& path, const std::string& bytes);

// The passing names of fresh files (.splicant-*) in `dir`, without the directory.
std::vector<std::string> PassingNames(const fs::path& dir);
// Every entry of `dir`, hidden ones too, by name, sorted.
std::vector<std::string> Entries(const fs::path& dir);

// A file of `mib` MiB of random bytes, every MiB different, written fast.
void MakeLarge(const fs::path& path, int mib);

// The bytes the file system at `mount` holds in use now; 0 when it cannot tell.
int64_t UsedBytes(const fs::path& mount);

// Waits until the tmpfs at `mount` holds more than `bytes` (a copy into it is then under way);
// false when that does not happen within 10 seconds. A copy may be fast or slow from one run to
// the next: a test that must act part-way waits for it rather than for a fixed time.
bool WaitUntilHolding(const fs::path& mount, int64_t bytes);

// A lock on `path` of the kind the tool takes, as another program would hold it: a lock of the
// open file description (F_OFD_SETLK) on `length` bytes from `start` (0: to the end) where the
// build takes those, else flock's on the whole file. Shared, or with `exclusive` a write lock.
// Held until Release, or until it goes.
struct ToolLock {
  explicit ToolLock(const fs::path& path, bool exclusive = false, int64_t start = 0,
                    int64_t length = 0);
  ~ToolLock();
  ToolLock(const ToolLock&) = delete;
  ToolLock& operator=(const ToolLock&) = delete;
  void Release();
  int fd = -1;
  bool held = false;
};

// Writes `bytes` into the writing end `fd` of a pipe or FIFO from a thread of its own, as a writer
// in another process would, then closes it. A write that fails (nobody reads any longer) ends the
// writing; `before_close`, where given, runs once the writing is over and before the close.
// Joined when it goes.
class Feeder {
 public:
  Feeder(int fd, std::string bytes, std::function<void()> before_close = nullptr);
  ~Feeder();
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;
  // Waits until the writer has closed its end.
  void Join();

 private:
  std::thread thread_;
};

// A scratch directory per test, searchable by an unprivileged user (for the tests that drop
// root), removed afterwards.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  fs::path Path(const std::string& name) const { return dir_ / name; }

  fs::path dir_;
};

// For a case whose set-up only root can make (privileges to drop, mounts, devices).
#define SKIP_UNLESS_ROOT(why)                    \
  do {                                           \
    if (geteuid() != 0)                          \
      GTEST_SKIP() << "needs root to " << (why); \
  } while (false)

#endif  // SPLICANT_TESTS_SCRATCH_H_
