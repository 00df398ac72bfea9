#include "preview.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "keep.h"
#include "progress.h"
#include "scratch.h"
#include "screen_text.h"

namespace {

class Preview : public ScratchTest {
 protected:
  // Opens the two files as the tool does and previews the run; `in_memory` stands in for a stream's
  // bytes in memory.
  RunPreview Run(const std::string& source, const std::string& dest, int64_t src_pos,
                 int64_t dst_pos, int64_t length, const char* in_memory = nullptr) {
    OpenedFile s, d;
    EXPECT_TRUE(OpenExistingFile(Path(source), s));
    EXPECT_TRUE(OpenExistingFile(Path(dest), d));
    CopyRequest request{Path(source), src_pos, Path(dest), dst_pos, length};
    SplicePlan plan =
        PlanSplice(request, src_pos, in_memory ? src_pos + length : s.size, d.device_size);
    std::string name = Path(dest).string();
    PreviewFiles files{s.file, in_memory, d.file, name, d.size, d.device};
    return PreviewRun(plan, files);
  }
};

std::string View(const RunPreview& p) {
  std::string shown;
  for (int i = 0; i < p.viewed; ++i)
    shown += std::string(1, static_cast<char>(p.was[i])) + static_cast<char>(p.now[i]);
  return shown;
}

// How many bytes differ and where, and the bytes of the view (old and new, pair by pair), for the
// ways a run meets what stands there.
TEST_F(Preview, CountsAndPlacesTheBytesThatDiffer) {
  const std::string target = kTarget;  // 1024 dots
  struct Case {
    std::string name;
    std::string source;
    int64_t src_pos, dst_pos, length;
    int64_t replaced, differing, first, last, new_size;
    std::string view;  // pairs of old and new, from the first that differs
  };
  const Case cases[] = {
      {.name = "two differ",
       .source = "..x..y..",
       .src_pos = 0,
       .dst_pos = 0x200,
       .length = 8,
       .replaced = 8,
       .differing = 2,
       .first = 0x202,
       .last = 0x205,
       .new_size = 1024,
       .view = ".x.....y...."},
      {.name = "none differ",
       .source = "........",
       .src_pos = 0,
       .dst_pos = 0x200,
       .length = 8,
       .replaced = 8,
       .differing = 0,
       .first = -1,
       .last = -1,
       .new_size = 1024,
       .view = ""},
      {.name = "from src_pos",
       .source = "ab.c",
       .src_pos = 1,
       .dst_pos = 0x10,
       .length = 3,
       .replaced = 3,
       .differing = 2,
       .first = 0x10,
       .last = 0x12,
       .new_size = 1024,
       .view = ".b...c"},
      {.name = "the last byte",
       .source = ".......z",
       .src_pos = 0,
       .dst_pos = 0x3F8,
       .length = 8,
       .replaced = 8,
       .differing = 1,
       .first = 0x3FF,
       .last = 0x3FF,
       .new_size = 1024,
       .view = ".z"},
      {.name = "grows past the end",
       .source = "xxxxxxxx",
       .src_pos = 0,
       .dst_pos = 0x3FC,
       .length = 8,
       .replaced = 4,
       .differing = 4,
       .first = 0x3FC,
       .last = 0x3FF,
       .new_size = 1028,
       .view = ".x.x.x.x"},
      {.name = "past the end",
       .source = "xxxxxxxx",
       .src_pos = 0,
       .dst_pos = 0x406,
       .length = 8,
       .replaced = 0,
       .differing = 0,
       .first = -1,
       .last = -1,
       .new_size = 1038,
       .view = ""},
      {.name = "an empty run",
       .source = "xx",
       .src_pos = 2,
       .dst_pos = 0x200,
       .length = 0,
       .replaced = 0,
       .differing = 0,
       .first = -1,
       .last = -1,
       .new_size = 1024,
       .view = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("source"), c.source);
    WriteFile(Path("dest"), target);
    RunPreview p = Run("source", "dest", c.src_pos, c.dst_pos, c.length);
    EXPECT_TRUE(p.compared);
    EXPECT_EQ(p.replaced, c.replaced);
    EXPECT_EQ(p.differing, c.differing);
    EXPECT_EQ(p.first, c.first);
    EXPECT_EQ(p.last, c.last);
    EXPECT_EQ(p.old_size, 1024);
    EXPECT_EQ(p.new_size, c.new_size);
    EXPECT_EQ(View(p), c.view);
    EXPECT_EQ(p.unkept, RunPreview::Unkept::kNo);
    EXPECT_EQ(ReadFile(Path("dest")), target) << "a preview changed the destination";
  }
}

// The view holds 64 bytes from the first that differs, never past the replaced bytes.
TEST_F(Preview, TheViewHoldsTheBytesFromTheFirstThatDiffers) {
  std::string source = Pattern(300);
  WriteFile(Path("source"), source);
  WriteFile(Path("dest"), std::string(200, '\0'));
  RunPreview p = Run("source", "dest", 0, 0, 300);
  ASSERT_TRUE(p.compared);
  EXPECT_EQ(p.replaced, 200);
  ASSERT_EQ(p.viewed, kViewBytes);
  for (int i = 0; i < kViewBytes; ++i)
    EXPECT_EQ(p.now[i], static_cast<unsigned char>(source[static_cast<size_t>(p.first + i)]));
  WriteFile(Path("dest"), std::string(0x45, '\0'));  // 5 bytes after the first that differs
  p = Run("source", "dest", 0x40, 0x40, 20);
  EXPECT_EQ(p.replaced, 5);
  EXPECT_LE(p.viewed, 5);
}

// Within one file the run is the bytes as they were before the copy, as the copy takes them,
// whichever way the two ranges overlap.
TEST_F(Preview, WithinOneFileTheRunIsTheBytesAsTheyWereBefore) {
  const std::string before = Pattern(4096);
  struct Case {
    int64_t from, to, length;
  };
  for (const Case& c : {Case{.from = 0x100, .to = 0x110, .length = 0x40},
                        Case{.from = 0x110, .to = 0x100, .length = 0x40}}) {
    SCOPED_TRACE(c.from);
    WriteFile(Path("file"), before);
    RunPreview p = Run("file", "file", c.from, c.to, c.length);
    std::string after = Moved(before, static_cast<size_t>(c.from), static_cast<size_t>(c.to),
                              static_cast<size_t>(c.length));
    int64_t differing = 0, first = -1, last = -1;
    for (int64_t i = c.to; i < c.to + c.length; ++i) {
      if (before[static_cast<size_t>(i)] != after[static_cast<size_t>(i)]) {
        ++differing;
        last = i;
        first = first < 0 ? i : first;
      }
    }
    ASSERT_GT(differing, 0);
    EXPECT_EQ(p.differing, differing);
    EXPECT_EQ(p.first, first);
    EXPECT_EQ(p.last, last);
    for (int i = 0; i < p.viewed; ++i)
      EXPECT_EQ(p.now[i], static_cast<unsigned char>(after[static_cast<size_t>(first + i)]));
    EXPECT_EQ(ReadFile(Path("file")), before);
  }
}

// A hole reads as the zeros it holds; a stream's bytes in memory are the run.
TEST_F(Preview, HolesReadAsZerosAndHeldBytesAreTheRun) {
  {
    int fd = open(Path("sparse").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
  }
  WriteFile(Path("zeros"), std::string(0x100, '\0'));
  RunPreview p = Run("zeros", "sparse", 0, 0x1000, 0x100);
  EXPECT_TRUE(p.compared);
  EXPECT_EQ(p.differing, 0);

  const std::string held = "..ab";
  WriteFile(Path("dest"), kTarget);
  WriteFile(Path("stream"), "");  // the stream itself, already read
  p = Run("stream", "dest", 1, 0x20, 3, held.data());
  EXPECT_EQ(p.differing, 2);
  EXPECT_EQ(p.first, 0x21);
  EXPECT_EQ(View(p), ".a.b");
}

// Past the bound nothing is compared, and a larger run replaced on a file system that cannot
// share blocks is said to be not kept; where it shares them, or where the run lands on itself,
// nothing is said.
TEST_F(Preview, LargeRunsAreNotComparedAndOverTheKeepBoundPerhapsNotKept) {
  SKIP_UNLESS_ROOT("mount a tmpfs, which cannot share blocks");
  Tmpfs tmpfs(Path("tmp"), "size=1m");
  ASSERT_TRUE(tmpfs.mounted);
  auto sparse = [](const fs::path& path, int64_t size) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  };
  const int64_t over = kKeepBound + 1;
  sparse(Path("tmp/source"), over);
  sparse(Path("tmp/dest"), over);
  RunPreview p = Run("tmp/source", "tmp/dest", 0, 0, over);
  EXPECT_FALSE(p.compared);
  EXPECT_EQ(p.unkept, RunPreview::Unkept::kOverBound);
  p = Run("tmp/source", "tmp/dest", 1, 0, over - 1);
  EXPECT_EQ(p.unkept, RunPreview::Unkept::kNo) << "at the bound itself it is kept by copying";
  p = Run("tmp/dest", "tmp/dest", 0, 0, over);
  EXPECT_EQ(p.unkept, RunPreview::Unkept::kNo) << "a run onto itself changes nothing";
  sparse(Path("tmp/self"), over + 1);
  p = Run("tmp/self", "tmp/self", 1, 0, over);
  EXPECT_EQ(p.unkept, RunPreview::Unkept::kOverBound) << "within one file, one byte further on";
  sparse(Path("tmp/mid"), kComparedBound);
  p = Run("tmp/mid", "tmp/mid", 0, 1, kComparedBound);
  EXPECT_TRUE(p.compared) << "up to the bound the bytes are compared";
  EXPECT_EQ(p.differing, 0);

  if (std::string why = ImageUnavailable(ImageFs::kXfs); !why.empty())
    GTEST_SKIP() << why;
  ImageMount xfs(ImageFs::kXfs, Path("xfs.img"), Path("xfs"), 300);
  ASSERT_TRUE(xfs.mounted);
  sparse(Path("xfs/source"), over);
  MakeLarge(Path("xfs/dest"), 66);
  p = Run("xfs/source", "xfs/dest", 0, 0, over);
  // A build that cannot ask a file system to share blocks keeps nothing over the bound anywhere.
  EXPECT_EQ(p.unkept,
            SPLICANT_HAVE_CLONE_RANGE ? RunPreview::Unkept::kNo : RunPreview::Unkept::kOverBound)
      << "xfs shares the blocks";
}

// The bytes a run replaces are compared up to the bound, on a file and on a device, and not one
// byte more; past it the preview knows why they were not.
TEST_F(Preview, ComparesUpToTheBoundAndNotOneByteMore) {
  SKIP_UNLESS_ROOT("mount a tmpfs and attach a loop device");
  Tmpfs tmpfs(Path("tmp"), "size=4m");
  ASSERT_TRUE(tmpfs.mounted);
  auto sparse = [](const fs::path& path, int64_t size) {
    WriteFile(path, "");
    fs::resize_file(path, static_cast<uintmax_t>(size));
  };
  sparse(Path("tmp/source"), kComparedBound + 1);
  sparse(Path("tmp/file"), kComparedBound + 1);
  sparse(Path("tmp/disk.img"), 2 * kComparedOnDevice);
  Loop loop(Path("tmp/disk.img"));
  ASSERT_FALSE(loop.device.empty());
  struct Case {
    std::string name;
    bool device;
    int64_t length;
    bool compared;
  };
  const Case cases[] = {
      {.name = "a file, the bound", .device = false, .length = kComparedBound, .compared = true},
      {.name = "a file, one byte more",
       .device = false,
       .length = kComparedBound + 1,
       .compared = false},
      {.name = "a device, its bound",
       .device = true,
       .length = kComparedOnDevice,
       .compared = true},
      {.name = "a device, one byte more",
       .device = true,
       .length = kComparedOnDevice + 1,
       .compared = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunPreview p = Run("tmp/source", c.device ? loop.device : "tmp/file", 0, 0, c.length);
    EXPECT_EQ(p.replaced, c.length);
    EXPECT_EQ(p.compared, c.compared);
    EXPECT_EQ(p.past_bound, !c.compared);
    EXPECT_EQ(p.device, c.device);
    if (c.compared) {
      EXPECT_EQ(p.differing, 0);
    }
  }
}

// A name as a line shows it: whole, or its start and its end around "..." (no start where its
// first character is wider than the start's room), or (in a room too small for both) its start
// alone.
bool ShownName(const std::string& shown, const std::string& name) {
  if (shown == name)
    return true;
  size_t gap = shown.find("...");
  if (gap == std::string::npos)
    return !shown.empty() && name.starts_with(shown);
  std::string head = shown.substr(0, gap), tail = shown.substr(gap + 3);
  return !tail.empty() && name.starts_with(head) && name.ends_with(tail) &&
         head.size() + tail.size() < name.size();
}

// Every row fits the width, one column to spare, down to a terminal of one column; each of the
// three lines names the file on one row, whole or shortened in its middle.
TEST(PreviewWords, EveryRowFitsTheWidth) {
  RunPreview p;
  p.dst_pos = 0x1BE;
  p.length = p.replaced = 64;
  p.compared = true;
  p.differing = 40;
  p.first = 0x1BE;
  p.last = 0x1FD;
  p.viewed = kViewBytes;
  for (int i = 0; i < kViewBytes; ++i)
    p.now[i] = static_cast<unsigned char>(i % 3 == 0 ? 0 : i);
  p.old_size = 1000;
  p.new_size = 0x7FFFFFFFFFFF;
  p.unkept = RunPreview::Unkept::kOverBound;
  const std::string long_name = "a-directory-with-a-rather-long-name/and-another-below-it/disk.img";
  const std::string wide = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.img";
  for (size_t columns = 1; columns <= 120; ++columns) {
    SCOPED_TRACE(columns);
    for (const std::string& name : {std::string("disk.img"), long_name, wide}) {
      PreviewText text;
      DescribePreview(p, name, columns, text);
      ASSERT_FALSE(text.overflow);
      std::istringstream rows{std::string(text.view())};
      int names = 0;
      for (std::string row; std::getline(rows, row);) {
        // Only a character wider than a whole row stands alone on one.
        bool alone = ScreenHead(row, ScreenColumns(row) - 1).empty();
        EXPECT_TRUE(ScreenColumns(row) < std::max<size_t>(columns, 2) || alone) << row;
        // The name stands at the start of a row, or after the tool's own, before a colon.
        std::string_view rest = row;
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        if (rest.starts_with("splicant: "))
          rest.remove_prefix(10);
        size_t colon = rest.find(':');
        names +=
            colon != std::string_view::npos && ShownName(std::string(rest.substr(0, colon)), name);
      }
      // Below three columns a row has no room for a name's first character and its colon; below
      // four, for a wide one.
      if (columns >= (name == wide ? 4 : 3)) {
        EXPECT_EQ(names, 3) << text.view();
      }
    }
  }
}

// The words, as a terminal 80 and 30 columns wide shows them.
TEST(PreviewWords, SayWhatChangesHowItGrowsAndWhatCannotBePutBack) {
  RunPreview differ;
  differ.dst_pos = 0x1BE;
  differ.length = differ.replaced = 20;
  differ.compared = true;
  differ.differing = 3;
  differ.first = 0x1C0;
  differ.last = 0x1D1;
  differ.viewed = 18;
  differ.was[2] = 0x80;
  differ.now[0] = 0x80;
  differ.now[17] = 0xFE;
  differ.old_size = differ.new_size = 1024;

  RunPreview same = differ;
  same.differing = 0;
  same.first = same.last = -1;
  same.viewed = 0;

  RunPreview one = differ;
  one.length = one.replaced = 1;
  one.differing = 1;
  one.first = one.last = 0x1C0;
  one.viewed = 1;

  RunPreview grown;
  grown.dst_pos = 0x500;
  grown.length = 16;
  grown.compared = true;
  grown.old_size = 1024;
  grown.new_size = 1296;

  RunPreview partly = same;
  partly.dst_pos = 0x3FC;
  partly.length = 8;
  partly.replaced = 4;
  partly.new_size = 1028;

  RunPreview at_end;
  at_end.dst_pos = 0x400;
  at_end.length = 16;
  at_end.compared = true;
  at_end.old_size = 1024;
  at_end.new_size = 1040;

  RunPreview past_bound;
  past_bound.length = past_bound.replaced = kComparedBound + 1;
  past_bound.past_bound = true;
  past_bound.old_size = past_bound.new_size = 32 << 20;
  RunPreview past_device_bound = past_bound;
  past_device_bound.length = past_device_bound.replaced = kComparedOnDevice + 1;
  past_device_bound.device = true;
  past_device_bound.unkept = RunPreview::Unkept::kDevice;

  RunPreview device = same;
  device.unkept = RunPreview::Unkept::kDevice;
  RunPreview large;
  large.compared = false;
  large.length = large.replaced = 100 << 20;
  large.old_size = large.new_size = 200 << 20;
  large.unkept = RunPreview::Unkept::kOverBound;

  // Names of as many columns as "disk.img" has bytes and more, and of more bytes than columns.
  const std::string wide = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae.bin";  // 12 columns
  const std::string accented = "d\xc3\xa9j\xc3\xa0-vu.img";                         // 11 columns
  struct Case {
    std::string name;
    const RunPreview& preview;
    size_t columns;
    std::string said;
    std::string dest = "disk.img";
  };
  const Case cases[] = {
      {.name = "differ",
       .preview = differ,
       .columns = 80,
       .said = "splicant: disk.img: 3 of the 20 bytes would change, hex 1C0 to 1D1:\n"
               "  1C0 was 00 00 80 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
               "      now 80 .. 00 .. .. .. .. .. .. .. .. .. .. .. .. ..\n"
               "  1D0 was 00 00\n"
               "      now .. FE\n"},
      {.name = "differ",
       .preview = differ,
       .columns = 30,
       .said = "splicant: disk.img: 3 of the\n"
               "  20 bytes would change, hex\n"
               "  1C0 to 1D1:\n"
               "  1C0 was 00 00 80 00\n"
               "      now 80 .. 00 ..\n"
               "  1C4 was 00 00 00 00\n"
               "      now .. .. .. ..\n"
               "  1C8 was 00 00 00 00\n"
               "      now .. .. .. ..\n"
               "  1CC was 00 00 00 00\n"
               "      now .. .. .. ..\n"},
      {.name = "same",
       .preview = same,
       .columns = 80,
       .said = "splicant: disk.img: the 20 bytes already stand there: no byte would change\n"},
      {.name = "one",
       .preview = one,
       .columns = 80,
       .said = "splicant: disk.img: the 1 byte would change, at hex 1C0:\n"
               "  1C0 was 00\n"
               "      now 80\n"},
      {.name = "partly over",
       .preview = partly,
       .columns = 80,
       .said = "splicant: disk.img: the 4 bytes it replaces would not change\n"
               "splicant: disk.img: it would grow from 1024 to 1028 bytes\n"},
      {.name = "grown",
       .preview = grown,
       .columns = 80,
       .said = "splicant: disk.img: it would grow from 1024 to 1296 bytes, with 256 zero bytes\n"
               "  before the run\n"},
      {.name = "device",
       .preview = device,
       .columns = 80,
       .said = "splicant: disk.img: the 20 bytes already stand there: no byte would change\n"
               "splicant: disk.img: if interrupted or failed, the run stays partly written: the\n"
               "  20 bytes it replaces are on a device, whose bytes are never kept\n"},
      {.name = "from the old end",
       .preview = at_end,
       .columns = 80,
       .said = "splicant: disk.img: it would grow from 1024 to 1040 bytes\n"},
      {.name = "past the bound",
       .preview = past_bound,
       .columns = 120,
       .said =
           "splicant: disk.img: the 16777217 bytes it replaces are more than the 16 MiB compared: "
           "not compared\n"},
      {.name = "past the bound on a device",
       .preview = past_device_bound,
       .columns = 80,
       .said = "splicant: disk.img: the 1048577 bytes it replaces are more than the 1 MiB\n"
               "  compared on a device: not compared\n"
               "splicant: disk.img: if interrupted or failed, the run stays partly written: the\n"
               "  1048577 bytes it replaces are on a device, whose bytes are never kept\n"},
      // A name of wide or accented characters takes its columns, not its bytes: a line that just
      // fits stays on one row, a column less and it is broken.
      {.name = "wide, just fits",
       .preview = same,
       .columns = 79,
       .said = "splicant: " + wide + ": the 20 bytes already stand there: no byte would change\n",
       .dest = wide},
      {.name = "wide, a column short",
       .preview = same,
       .columns = 78,
       .said =
           "splicant: " + wide + ": the 20 bytes already stand there: no byte would\n  change\n",
       .dest = wide},
      {.name = "accented, just fits",
       .preview = same,
       .columns = 78,
       .said =
           "splicant: " + accented + ": the 20 bytes already stand there: no byte would change\n",
       .dest = accented},
      {.name = "large",
       .preview = large,
       .columns = 30,
       .said = "splicant: disk.img: if\n"
               "  interrupted or failed, the\n"
               "  run stays partly written:\n"
               "  the 104857600 bytes it\n"
               "  replaces are more than the\n"
               "  64 MiB kept by copying, and\n"
               "  this file system cannot\n"
               "  share them\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.columns));
    PreviewText text;
    DescribePreview(c.preview, c.dest, c.columns, text);
    EXPECT_EQ(text.view(), c.said);
  }
}

// Which arguments were empty, and what each from the first of them on became.
TEST(PreviewWords, EmptyArgumentsSayWhatTheOthersBecame) {
  struct Case {
    std::vector<std::string> args;
    std::string said;  // empty: nothing to say
  };
  const Case cases[] = {
      {.args = {"patch.bin", "0", "disk.img", "", "10"},
       .said = "splicant: argument 4 is empty and left out, so the ones after move up: dst_pos\n"
               "  is 10, length is not given, which copies the rest of the source\n"},
      // The text that moved up is shown escaped, in the columns of its escapes.
      {.args = {"patch.bin", "0", "disk.img", "", "1\x1b[2J\r"},
       .said = "splicant: argument 4 is empty and left out, so the ones after move up: dst_pos\n"
               "  is 1\\033[2J\\r, length is not given, which copies the rest of the source\n"},
      {.args = {"patch.bin", "0", "disk.img", "10", ""},
       .said = "splicant: argument 5 is empty and left out: length is not given, which copies\n"
               "  the rest of the source\n"},
      {.args = {"patch.bin", "", "disk.img", "", "1BE", "10"},
       .said = "splicant: arguments 2 and 4 are empty and left out, so the ones after move up:\n"
               "  src_pos is disk.img, dest_file is 1BE, dst_pos is 10, length is not given,\n"
               "  which copies the rest of the source\n"},
      {.args = {"", "patch.bin", "0", "disk.img"},
       .said = "splicant: argument 1 is empty and left out, so the ones after move up:\n"
               "  source_file is patch.bin, src_pos is 0, dest_file is disk.img, dst_pos is not\n"
               "  given, length is not given\n"},
      {.args = {"patch.bin", "0", "disk.img", "1BE", "10", ""}, .said = ""},
      {.args = {"patch.bin", "0", "disk.img", "1BE", "10"}, .said = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    PreviewText text;
    EXPECT_EQ(DescribeEmptyArguments(c.args, 80, text), !c.said.empty());
    EXPECT_EQ(text.view(), c.said);
  }
}

}  // namespace
