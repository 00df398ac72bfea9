// What every test file shares: a scratch directory per test, and reading and writing whole files.
#ifndef SPLICANT_TESTS_SCRATCH_H_
#define SPLICANT_TESTS_SCRATCH_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& bytes);
// Every regular file below `dir`, by its relative name, with its bytes.
std::map<std::string, std::string> Tree(const fs::path& dir);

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

// The file systems a disk image is made with here: one the kernel mounts through a loop device
// (xfs, vfat), or one of the FUSE drivers for the file systems of sticks and Windows disks
// (exfat-fuse, fusefat, ntfs-3g), none of which makes a file without a name.
enum class ImageFs { kXfs, kVfat, kExfatFuse, kFatFuse, kNtfsFuse };
// Its name, as it may stand in a test's name.
std::string ImageFsName(ImageFs fs);
// Why no ImageMount of this kind can be mounted here; empty when one can (for root).
std::string ImageUnavailable(ImageFs fs);

// A file system of the kind `fs` (root only), made by its mkfs in a sparse image file of `mib`
// MiB at `image` and mounted at `where`. Unmounted, and its loop device let go, when it goes.
struct ImageMount {
  ImageMount(ImageFs fs, const fs::path& image, const fs::path& where, int mib);
  ~ImageMount();
  fs::path path;
  bool mounted = false;
  std::string loop;  // the loop device a FUSE driver reads the image through, if any
};

// The passing names of fresh files (.splicant-*) in `dir`, without the directory.
std::vector<std::string> PassingNames(const fs::path& dir);

// A file of `mib` MiB of random bytes, every MiB different, written fast.
void MakeLarge(const fs::path& path, int mib);

// The bytes the file system at `mount` holds in use now; 0 when it cannot tell.
int64_t UsedBytes(const fs::path& mount);

// Waits until the tmpfs at `mount` holds more than `bytes` (a copy into it is then under way);
// false when that does not happen within 10 seconds. A copy may be fast or slow from one run to
// the next: a test that must act part-way waits for it rather than for a fixed time.
bool WaitUntilHolding(const fs::path& mount, int64_t bytes);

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
