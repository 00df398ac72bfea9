#include "copy.h"

#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "scratch.h"

namespace {

class CopyRunTest : public ScratchTest {
 protected:
  platform::File Open(const std::string& name) const {
    return platform::OpenExisting(Path(name).string());
  }
  Ending Copy(const platform::File& from, int64_t from_pos, const platform::File& to,
              int64_t to_pos, int64_t length) {
    CopyBuffer buffer;
    EXPECT_TRUE(MakeCopyBuffer(length, buffer));
    return CopyRun(from, from_pos, to, to_pos, length, buffer).ending;
  }
};

TEST_F(CopyRunTest, WithinOneFileActsAsIfThroughOneBuffer) {
  // Larger than the copy chunk, so that chunk order matters where the ranges overlap.
  const int64_t size = 3 << 20;
  struct Case {
    int64_t from, to, length;
  };
  const Case cases[] = {
      {.from = 0, .to = 16, .length = size - 16},       // overlapping, towards the end
      {.from = 16, .to = 0, .length = size - 16},       // overlapping, towards the start
      {.from = 0, .to = size / 2, .length = size / 2},  // adjacent, no overlap
      {.from = 100, .to = 100, .length = 1000},         // onto itself
      {.from = 0, .to = 1, .length = 1},
      {.from = 0,
       .to = size - 1,
       .length = size},  // the last byte of the source is the first one overwritten
      {.from = size - 1, .to = 0, .length = 1},
  };
  for (const Case& c : cases) {
    std::string before = Pattern(static_cast<size_t>(size));
    WriteFile(Path("f"), before);
    std::string want = Moved(before, static_cast<size_t>(c.from), static_cast<size_t>(c.to),
                             static_cast<size_t>(c.length));
    {
      platform::File from = Open("f");
      platform::File to = Open("f");
      ASSERT_EQ(Copy(from, c.from, to, c.to, c.length), Ending::kGoOn);
    }
    EXPECT_TRUE(ReadFile(Path("f")) == want) << c.from << " -> " << c.to << " x " << c.length;
  }
}

TEST_F(CopyRunTest, BetweenFilesAndPastTheSourceEnd) {
  std::string src = Pattern(5000);
  WriteFile(Path("src"), src);
  WriteFile(Path("dst"), std::string(5000, 'D'));
  platform::File from = Open("src");
  platform::File to = Open("dst");
  ASSERT_EQ(Copy(from, 1000, to, 10, 4000), Ending::kGoOn);
  std::string want(5000, 'D');
  want.replace(10, 4000, src.substr(1000));
  EXPECT_TRUE(ReadFile(Path("dst")) == want);

  // A source that holds fewer bytes than the run is a failed read, never a run of stale bytes.
  EXPECT_EQ(Copy(from, 1001, to, 0, 4000), Ending::kReadFailed);
}

TEST_F(CopyRunTest, SourceHolesOverDestinationDataReadAsZerosThroughTheBuffer) {
  // The source on a file system of its own, so that the system cannot copy between the two and
  // every data part goes through the buffer, which each hole after it must not take for zeros.
  SKIP_UNLESS_ROOT("mount a tmpfs for the source");
  Tmpfs tmp(Path("tmp"), "size=4m");
  ASSERT_TRUE(tmp.mounted);
  const size_t part = 64 << 10;
  // Data, hole, data, hole.
  const std::string data = Pattern(part * 3);
  WriteFile(tmp.path / "src", "");
  fs::resize_file(tmp.path / "src", part * 4);
  {
    platform::File src = platform::OpenExisting((tmp.path / "src").string());
    ASSERT_TRUE(WriteWhole(src, data.data(), part, 0).GoesOn());
    ASSERT_TRUE(WriteWhole(src, data.data() + part * 2, part, part * 2).GoesOn());
  }
  WriteFile(Path("dst"), std::string(part * 4, 'D'));
  platform::File from = platform::OpenExisting((tmp.path / "src").string());
  platform::File to = Open("dst");
  ASSERT_EQ(Copy(from, 0, to, 0, part * 4), Ending::kGoOn);
  std::string want = data.substr(0, part) + std::string(part, '\0') + data.substr(part * 2, part) +
                     std::string(part, '\0');
  EXPECT_TRUE(ReadFile(Path("dst")) == want) << "stale bytes where the source has holes";
}

// Where the system's copy is used over a destination of 4 MiB of data, then 4 MiB of hole, then
// its end. Where it can share no blocks and gains only speed, it is used where that was measured
// the quicker: on ext4 over the blocks the file holds, not into a hole or past the end (reads and
// writes are quicker there), unless the step is too short to be worth asking; on tmpfs everywhere.
TEST_F(CopyRunTest, TheSystemCopiesWhereItIsTheQuicker) {
  const int64_t mib = int64_t{1} << 20;
  struct Case {
    const char* where;
    bool tmpfs;
    int64_t offset, size;
    int64_t span;
    bool system;
  };
  const Case cases[] = {
      {.where = "ext4, over data",
       .tmpfs = false,
       .offset = 0,
       .size = 2 * mib,
       .span = 2 * mib,
       .system = true},
      {.where = "ext4, data up to a hole",
       .tmpfs = false,
       .offset = 3 * mib,
       .size = 2 * mib,
       .span = mib,
       .system = true},
      {.where = "ext4, into a hole",
       .tmpfs = false,
       .offset = 4 * mib,
       .size = 2 * mib,
       .span = 2 * mib,
       .system = false},
      {.where = "ext4, past the end",
       .tmpfs = false,
       .offset = 8 * mib,
       .size = 2 * mib,
       .span = 2 * mib,
       .system = false},
      {.where = "ext4, a short step into a hole",
       .tmpfs = false,
       .offset = 4 * mib,
       .size = 4096,
       .span = 4096,
       .system = true},
      {.where = "tmpfs, into a hole",
       .tmpfs = true,
       .offset = 4 * mib,
       .size = 2 * mib,
       .span = 2 * mib,
       .system = true},
      {.where = "tmpfs, past the end",
       .tmpfs = true,
       .offset = 8 * mib,
       .size = 2 * mib,
       .span = 2 * mib,
       .system = true},
  };
  if (!SPLICANT_HAVE_STATFS_TYPE || !SPLICANT_HAVE_FIEMAP)
    GTEST_SKIP() << "this build cannot tell a file system's kind, or where a file's blocks lie";
  struct statfs here;
  ASSERT_EQ(statfs(dir_.c_str(), &here), 0);
  const bool ext4 = here.f_type == 0xef53;
  std::optional<Tmpfs> tmp;
  if (geteuid() == 0)
    tmp.emplace(Path("tmp"), "size=16m");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    if (c.tmpfs ? !tmp || !tmp->mounted : !ext4) {
      std::cout << "[ SKIPPED  ] " << c.where << ": "
                << (c.tmpfs ? "no tmpfs (needs root)" : "the scratch directory is not on ext4")
                << "\n";
      continue;
    }
    fs::path name = c.tmpfs ? tmp->path / "dst" : Path("dst");
    WriteFile(name, Pattern(static_cast<size_t>(4 * mib)));
    fs::resize_file(name, static_cast<uintmax_t>(8 * mib));
    platform::File to = platform::OpenExisting(name.string());
    bool may = !c.system;
    EXPECT_EQ(platform::SystemCopySpan(to, c.offset, c.size, may), c.span);
    EXPECT_EQ(may, c.system);
  }
}

TEST_F(CopyRunTest, TheBufferStartsOnAPage) {
  // Reads and writes into a buffer that does not were measured at a third of the speed.
  for (int64_t length : {int64_t{1}, int64_t{64}, int64_t{1} << 20, int64_t{1} << 30}) {
    CopyBuffer buffer;
    ASSERT_TRUE(MakeCopyBuffer(length, buffer));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.bytes.get()) % 4096, 0u) << length;
  }
}

}  // namespace
