// The disk that loses what was not flushed (VolatileDisk, tests/volatile_disk.cc), checked with
// the file systems made on it: what was flushed is there after a cut, what was not is lost in
// part, nothing lands after the cut, and a program's reported flush is not rolled back. Each case
// runs with ext4 and with xfs; each cut is followed by the file system's own check.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "scratch.h"

namespace {

constexpr size_t kBlock = 4096;

// `size` bytes that differ from Pattern's, and from each other with each `salt`.
std::string Other(size_t size, int salt) {
  std::string bytes = Pattern(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(bytes[i] ^ (0x5a + salt) ^ static_cast<char>(i / kBlock));
  return bytes;
}

bool WriteAll(int fd, const std::string& bytes, off_t at = 0) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes `bytes` over the start of `path` and sends them to the disk without a flush: they wait
// in the disk's cache, not in the kernel's.
bool WriteToDiskUnflushed(const fs::path& path, const std::string& bytes, bool create) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0644);
  if (fd < 0)
    return false;
  bool sent =
      WriteAll(fd, bytes) && sync_file_range(fd, 0, 0,
                                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                                 SYNC_FILE_RANGE_WAIT_AFTER) == 0;
  return close(fd) == 0 && sent;
}

// Cuts the power with `seed` and comes back, saying how long that took.
void CutAndRemount(VolatileDisk& disk, uint64_t seed) {
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(disk.Cut(seed)) << disk.problem;
  bool back = disk.Remount();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  std::cout << DiskFsName(disk.kind) << ": the cut with seed " << seed << " kept " << disk.kept
            << " and dropped " << disk.dropped << " blocks; cut and remount took " << ms << " ms\n";
  ASSERT_TRUE(back) << disk.problem << "\n" << disk.check_said;
}

struct Case {
  const char* name;
  std::function<void(VolatileDisk&, const fs::path& scratch)> run;
};

std::vector<Case> Cases() {
  return {
      {.name = "FlushedFileIsThereAfterTheCut",
       .run =
           [](VolatileDisk& disk, const fs::path&) {
             const std::string bytes = Pattern(1 << 20);
             ASSERT_TRUE(WriteDurably(disk.path / "kept.bin", bytes));
             // Something unflushed besides, so that the cut has blocks to drop.
             ASSERT_TRUE(WriteToDiskUnflushed(disk.path / "loose.bin", Other(1 << 18, 1), true));
             ASSERT_NO_FATAL_FAILURE(CutAndRemount(disk, 7));
             EXPECT_GT(disk.dropped, 0);
             EXPECT_TRUE(ReadFile(disk.path / "kept.bin") == bytes);
           }},
      {.name = "UnflushedWritesAreLostInPart",
       .run =
           [](VolatileDisk& disk, const fs::path&) {
             // Each seed overwrites a flushed file in place and sends the new bytes to the disk
             // unflushed; a file made fresh beside it is never flushed at all. After the cut
             // each block of the overwritten file holds its old bytes or its new ones, never
             // anything else; the fresh file may be missing or shorter, but holds only what was
             // written.
             const std::vector<uint64_t> seeds = {1, 2, 3, 4, 5};
             int lost = 0;
             for (uint64_t seed : seeds) {
               const fs::path file = disk.path / ("file-" + std::to_string(seed));
               const fs::path fresh = disk.path / ("fresh-" + std::to_string(seed));
               const std::string old_bytes = Other(1 << 18, 2);
               const std::string new_bytes = Other(1 << 18, 3);
               const std::string fresh_bytes = Other(1 << 18, 4);
               ASSERT_TRUE(WriteDurably(file, old_bytes));
               ASSERT_TRUE(WriteToDiskUnflushed(file, new_bytes, false));
               ASSERT_TRUE(WriteToDiskUnflushed(fresh, fresh_bytes, true));
               ASSERT_NO_FATAL_FAILURE(CutAndRemount(disk, seed));
               const std::string now = ReadFile(file);
               ASSERT_EQ(now.size(), old_bytes.size()) << "seed " << seed;
               int mixed = 0;
               for (size_t at = 0; at < now.size(); at += kBlock) {
                 std::string block = now.substr(at, kBlock);
                 if (block != old_bytes.substr(at, kBlock) && block != new_bytes.substr(at, kBlock))
                   ++mixed;
               }
               EXPECT_EQ(mixed, 0) << "seed " << seed << ": blocks neither old nor new";
               if (now != new_bytes)
                 ++lost;
               const std::string fresh_now = ReadFile(fresh);
               EXPECT_TRUE(fresh_bytes.compare(0, fresh_now.size(), fresh_now) == 0)
                   << "seed " << seed << ": the fresh file holds what was never written";
             }
             std::cout << DiskFsName(disk.kind) << ": " << lost << " of " << seeds.size()
                       << " cuts lost some of the unflushed bytes\n";
             EXPECT_GE(lost, 1);
           }},
      {.name = "NothingWrittenAfterTheCutLands",
       .run =
           [](VolatileDisk& disk, const fs::path&) {
             const std::string bytes = Pattern(1 << 16);
             ASSERT_TRUE(WriteDurably(disk.path / "before.bin", bytes));
             int raw = open(disk.image.c_str(), O_RDWR | O_CLOEXEC);
             ASSERT_GE(raw, 0);
             const off_t last = static_cast<off_t>(fs::file_size(disk.image) - kBlock);
             std::string tail(kBlock, '\0');
             ASSERT_EQ(pread(raw, tail.data(), kBlock, last), static_cast<ssize_t>(kBlock));
             ASSERT_TRUE(disk.Cut(5)) << disk.problem;

             const std::string junk(kBlock, 'J');
             errno = 0;
             EXPECT_EQ(pwrite(raw, junk.data(), kBlock, last), -1);
             EXPECT_EQ(errno, EIO);
             errno = 0;
             EXPECT_EQ(fsync(raw), -1);
             EXPECT_EQ(errno, EIO);
             close(raw);
             EXPECT_FALSE(WriteDurably(disk.path / "after.bin", Other(1 << 16, 5)));
             EXPECT_FALSE(WriteDurably(disk.path / "before.bin", Other(1 << 16, 6)));

             ASSERT_TRUE(disk.Remount()) << disk.problem << "\n" << disk.check_said;
             EXPECT_FALSE(fs::exists(disk.path / "after.bin"));
             EXPECT_TRUE(ReadFile(disk.path / "before.bin") == bytes);
             raw = open(disk.image.c_str(), O_RDONLY | O_CLOEXEC);
             ASSERT_GE(raw, 0);
             std::string tail_now(kBlock, '\0');
             EXPECT_EQ(pread(raw, tail_now.data(), kBlock, last), static_cast<ssize_t>(kBlock));
             close(raw);
             EXPECT_TRUE(tail_now == tail);
           }},
      {.name = "ReportedFlushIsNotRolledBack",
       .run =
           [](VolatileDisk& disk, const fs::path& scratch) {
             const std::string before = Pattern(1 << 20);
             const std::string patch = Other(1 << 16, 7);
             const fs::path target = disk.path / "target.bin";
             ASSERT_TRUE(WriteDurably(target, before));
             WriteFile(scratch / "patch.bin", patch);
             const std::string dd = "dd if=" + (scratch / "patch.bin").string() +
                                    " of=" + target.string() +
                                    " bs=4096 seek=37 conv=notrunc,fdatasync status=none";
             ASSERT_EQ(system(dd.c_str()), 0);
             ASSERT_TRUE(WriteToDiskUnflushed(disk.path / "loose.bin", Other(1 << 18, 8), true));
             ASSERT_NO_FATAL_FAILURE(CutAndRemount(disk, 11));
             std::string want = before;
             want.replace(37 * kBlock, patch.size(), patch);
             EXPECT_TRUE(ReadFile(target) == want);
           }},
  };
}

struct Param {
  DiskFs kind;
  Case c;
};

std::vector<Param> Params() {
  std::vector<Param> all;
  for (DiskFs kind : {DiskFs::kExt4, DiskFs::kXfs}) {
    for (const Case& c : Cases())
      all.push_back({kind, c});
  }
  return all;
}

void PrintTo(const Param& p, std::ostream* out) {
  *out << DiskFsName(p.kind) << " " << p.c.name;
}

class VolatileDiskTest : public ScratchTest, public ::testing::WithParamInterface<Param> {};

TEST_P(VolatileDiskTest, Holds) {
  SKIP_UNLESS_ROOT("attach loop devices and mount file systems");
  const Param& p = GetParam();
  if (std::string why = VolatileDiskUnavailable(p.kind); !why.empty())
    GTEST_SKIP() << why;
  // The smallest each file system takes here (mkfs.xfs refuses less than 300 MiB): the cache
  // holds what is written between two flushes, a mkfs's writes included (xfs zeroes a 64 MiB
  // log before its first).
  VolatileDisk disk(p.kind, dir_, p.kind == DiskFs::kXfs ? 300 : 64);
  ASSERT_TRUE(disk.mounted) << disk.problem;
  p.c.run(disk, dir_);
  std::cout << DiskFsName(p.kind) << ": the disk's FUSE process held at most " << disk.peak_kib
            << " KiB so far\n";
}

INSTANTIATE_TEST_SUITE_P(Disks, VolatileDiskTest, ::testing::ValuesIn(Params()),
                         [](const ::testing::TestParamInfo<Param>& row) {
                           return DiskFsName(row.param.kind) + "_" + row.param.c.name;
                         });

}  // namespace
