// What a person at a terminal is told on standard error, seen through a pseudo-terminal with
// standard output piped: standard output is byte for byte what a piped run gives, and a piped
// standard error stays empty.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "dialogue.h"
#include "process.h"
#include "scratch.h"

namespace {

class Terminal : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    if (UnderWine())
      GTEST_SKIP() << "Wine's console wraps the output in escape sequences of its own";
    Reset();
  }
  void Reset() {
    WriteFile(Path("patch.bin"), kPatch);
    WriteFile(Path("target.bin"), kTarget);
  }
  // Runs with standard error piped, then on a terminal `columns` wide, each time on fresh files
  // with `input`; checks what must not depend on the terminal and returns the run on it.
  Result BothWays(const std::vector<std::string>& args, const std::string& input,
                  unsigned short columns = 0) {
    Result piped, shown;
    for (bool terminal : {false, true}) {
      Reset();
      ChildOptions o = OptionsIn(dir_, args);
      o.stderr_on_terminal = terminal;
      o.columns = columns;
      (terminal ? shown : piped) = RunTool(o, input);
    }
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(shown.out, piped.out) << "standard output depends on standard error";
    EXPECT_EQ(shown.status, piped.status);
    return shown;
  }
};

// A number read as something else than it seems to say is told before the question; one of
// hexadecimal digits alone is not.
TEST_F(Terminal, ANumberReadOtherwiseThanItSeemsIsToldBeforeTheQuestion) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const Case cases[] = {
      {.args = {"patch.bin", "0", "target.bin", "0x1be", "2"},
       .said =
           "splicant: dst_pos 0x1be is read as 0: numbers are hexadecimal, written without 0x\n"},
      {.args = {"patch.bin", "0", "target.bin", "10", "1M"},
       .said = "splicant: length 1M is read as 1: a number is hexadecimal digits only, and what "
               "follows "
               "them (M) is left out\n"},
      {.args = {"patch.bin", "-8", "target.bin", "10", "2"},
       .said = "splicant: src_pos -8 is read as 0: numbers have no sign\n"},
      {.args = {"patch.bin", "0", "target.bin", "12345678901234567890", "2"},
       .said = "splicant: dst_pos 12345678901234567890 is read as 7FFFFFFFFFFFFFFF "
               "(9223372036854775807 "
               "in decimal): numbers stop at 7FFFFFFFFFFFFFFF, 16 hexadecimal digits\n"},
      {.args = {"patch.bin", "1g", "target.bin", "0x10", "2"},
       .said =
           "splicant: src_pos 1g is read as 1: a number is hexadecimal digits only, and what "
           "follows "
           "them (g) is left out\n"
           "splicant: dst_pos 0x10 is read as 0: numbers are hexadecimal, written without 0x\n"},
      // A length read as 0 is no length: it copies the rest of the source.
      {.args = {"patch.bin", "0", "target.bin", "10", "0x4"},
       .said = "splicant: length 0x4 is read as 0: numbers are hexadecimal, written without 0x; a "
               "length "
               "of 0 copies the rest of the source\n"},
      {.args = {"patch.bin", "0", "target.bin", "10", "-1"},
       .said = "splicant: length -1 is read as 0: numbers have no sign; a length of 0 copies the "
               "rest of "
               "the source\n"},
      {.args = {"patch.bin", "0", "target.bin", "10", "0"},
       .said = "splicant: length 0 copies the rest of the source\n"},
      {.args = {"patch.bin", "0", "target.bin", "10", "k"},
       .said =
           "splicant: length k is read as 0: a number is hexadecimal digits only, and what follows "
           "them (k) is left out; a length of 0 copies the rest of the source\n"},
      {.args = {"patch.bin", "0", "target.bin", "1be", "2"}, .said = ""},
      {.args = {"patch.bin", "00", "target.bin", "0000000000000000000000000010", "0A"}, .said = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[3] + " " + c.args[4]);
    // Wide enough for each line on one row; what the run would change is told after these, and
    // tested on its own.
    Result r = BothWays(c.args, "n\n", 200);
    EXPECT_EQ(Unfolded(WithoutPreview(r.err, "target.bin")), c.said);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(Path("target.bin")), kTarget);
  }
}

// What the screen shows: the rows, each without its trailing blanks.
std::vector<std::string> Shown(size_t columns, const std::string& bytes);

// Before the question a terminal is told what the run will do to the bytes it replaces: compared
// up to the bound and said not to be one byte past it; a run within one file, over the bound of
// what is kept by copying on a file system that cannot share blocks, stays partly written if
// interrupted; a run from the old end grows the file with no zero bytes before it. A name of
// wide or accented characters on a line that just fits keeps it on one row.
TEST_F(Terminal, BeforeTheQuestionTheRunIsToldAtItsBoundsAndEnds) {
  SKIP_UNLESS_ROOT("mount a tmpfs, which cannot share blocks");
  Tmpfs tmpfs(Path("tmp"), "size=1m");
  ASSERT_TRUE(tmpfs.mounted);
  auto sparse = [](const fs::path& path, int64_t size) {
    WriteFile(path, "");
    fs::resize_file(path, static_cast<uintmax_t>(size));
  };
  sparse(Path("tmp/zeros"), (int64_t{64} << 20) + 2);
  sparse(Path("tmp/image.bin"), (int64_t{16} << 20) + 1);
  // 30 columns each: the line about the growth takes 79, one short of 80.
  const std::string wide =
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe5\x90\x8d\xe5\x89\x8d\xe3\x81\x8c\xe3\x81"
      "\xa4\xe3\x81\x84\xe3\x81\x9f\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4.bin";
  const std::string accented =
      "d\xc3\xa9j\xc3\xa0-vu-\xc3\xa0-la-fran\xc3\xa7"
      "aise-\xc3\xa9t\xc3\xa9.bin";
  WriteFile(Path(wide), kTarget);
  WriteFile(Path(accented), kTarget);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    unsigned short columns;
    std::string said;
  };
  const Case cases[] = {
      {.name = "the bound itself",
       .args = {"tmp/zeros", "0", "tmp/image.bin", "1", "1000000"},
       .columns = 200,
       .said = "splicant: tmp/image.bin: the 16777216 bytes already stand there: no byte would "
               "change\n"},
      {.name = "one byte past the bound",
       .args = {"tmp/zeros", "0", "tmp/image.bin", "0", "1000001"},
       .columns = 200,
       .said = "splicant: tmp/image.bin: the 16777217 bytes it replaces are more than the 16 MiB "
               "compared: not compared\n"},
      {.name = "within one file, over the keep bound",
       .args = {"tmp/zeros", "1", "tmp/zeros", "0", "4000001"},
       .columns = 200,
       .said =
           "splicant: tmp/zeros: the 67108865 bytes it replaces are more than the 16 MiB compared: "
           "not compared\n"
           "splicant: tmp/zeros: if interrupted or failed, the run stays partly written: the "
           "67108865 bytes it replaces are more than the 64 MiB kept by copying, and this file "
           "system cannot share them\n"},
      // A terminal that does not tell its width is taken as 80 columns wide.
      {.name = "within one file, over the keep bound, where the width is not told",
       .args = {"tmp/zeros", "1", "tmp/zeros", "0", "4000001"},
       .columns = 0,
       .said = "splicant: tmp/zeros: the 67108865 bytes it replaces are more than the 16 MiB\n"
               "  compared: not compared\n"
               "splicant: tmp/zeros: if interrupted or failed, the run stays partly written:\n"
               "  the 67108865 bytes it replaces are more than the 64 MiB kept by copying, and\n"
               "  this file system cannot share them\n"},
      {.name = "from the old end",
       .args = {"patch.bin", "0", "target.bin", "400", "10"},
       .columns = 80,
       .said = "splicant: target.bin: it would grow from 1024 to 1040 bytes\n"},
      {.name = "a wide name that just fits",
       .args = {"patch.bin", "0", wide, "400", "10"},
       .columns = 80,
       .said = "splicant: " + wide + ": it would grow from 1024 to 1040 bytes\n"},
      {.name = "an accented name that just fits",
       .args = {"patch.bin", "0", accented, "400", "10"},
       .columns = 80,
       .said = "splicant: " + accented + ": it would grow from 1024 to 1040 bytes\n"},
  };
  for (const Case& c : cases) {
    if (c.columns != 80 && c.columns != 0 && !SPLICANT_HAVE_TIOCGWINSZ)
      continue;  // the build cannot ask a terminal's width, and takes it as 80
    SCOPED_TRACE(c.name);
    Result r = BothWays(c.args, "n\n", c.columns);
    EXPECT_EQ(r.err, c.said);
    EXPECT_TRUE(r.out.ends_with(kAborted)) << r.out;
  }
  EXPECT_EQ(ReadFile(Path("tmp/image.bin")), std::string((16 << 20) + 1, '\0'));
  EXPECT_EQ(ReadFile(Path(wide)), kTarget);
}

// An empty argument moves the ones after it up, and the line that says so shows what moved
// escaped: a text that would act on the terminal is seen instead.
TEST_F(Terminal, AnEmptyArgumentShowsWhatMovedUpEscaped) {
  Result r = BothWays({"patch.bin", "0", "target.bin", "", "4\x1b[2J\x07"}, "n\n", 80);
  const std::string line =
      "splicant: argument 4 is empty and left out, so the ones after move up: dst_pos\n"
      "  is 4\\033[2J\\a, length is not given, which copies the rest of the source\n";
  EXPECT_EQ(r.err.substr(0, line.size()), line);
  Screen screen(80);
  screen.Write(r.err);
  EXPECT_EQ(screen.raw(), 0) << r.err;
  EXPECT_EQ(ReadFile(Path("target.bin")), kTarget);
}

// On a terminal of one to three columns the lines before the question are rows of their own words
// and names, not one of them wrapped (none is indented there), none holding a control character.
TEST_F(Terminal, BeforeTheQuestionNoRowWrapsOnTheNarrowestTerminal) {
  if (!SPLICANT_HAVE_TIOCGWINSZ)
    GTEST_SKIP() << "the build cannot ask a terminal's width, and takes it as 80";
  const std::string wide = "\xe6\x97\xa5\xe6\x9c\xac.bin";
  WriteFile(Path(wide), kTarget);
  struct Case {
    std::vector<std::string> args;
    unsigned short least;  // the narrowest terminal that shows every character on a row
  };
  const Case cases[] = {
      {.args = {"patch.bin", "0", "target.bin", "3F0", "40"},
       .least = 1},  // bytes that change, and the growth
      {.args = {"patch.bin", "0", "target.bin", "", "3F0", "40"},
       .least = 1},  // an empty argument too
      {.args = {"patch.bin", "0", wide, "3F0", "40"},
       .least = 2},  // a wide character takes two columns
  };
  for (const Case& c : cases) {
    for (unsigned short columns = c.least; columns <= 3; ++columns) {
      SCOPED_TRACE(c.args[2] + " at " + std::to_string(columns));
      Result r = BothWays(c.args, "n\n", columns);
      ASSERT_NE(r.err, "");
      Screen screen(columns);
      screen.Write(r.err);
      EXPECT_EQ(screen.wraps(), 0) << r.err;
      EXPECT_EQ(screen.raw(), 0) << r.err;
    }
  }
}

// The last line shown before `end`: the text after the carriage return before it, blanks left
// out.
std::string LastLine(const std::string& err, size_t end) {
  size_t start = err.rfind('\r', end - 1);
  std::string line = err.substr(start + 1, end - start - 1);
  return line.substr(0, line.find_last_not_of(' ') + 1);
}

// A stream shows how much of it is read while it is read, a share of it where a length was given,
// and fits the terminal however wide it is and becomes; one read to its end says so once.
TEST_F(Terminal, AStreamShowsItsProgressWhileItIsRead) {
  constexpr size_t kStep = 256 << 10;
  const std::string step(kStep, 's');
  struct Case {
    unsigned short columns;
    std::string length;             // empty: read to the end
    unsigned short resized;         // nonzero: the width once the first line is shown
    std::string line;               // the last progress line, as a pattern
    std::vector<std::string> told;  // the rows that stay
  };
  const std::string of_total = "[0-9.]+ [KM]iB of 2\\.00 MiB \\([0-9]+%\\)";
  const std::string rate = ", [0-9.]+ [KM]?i?B/s";
  const Case cases[] = {
      {.columns = 80,
       .length = "",
       .resized = 0,
       .line = "[0-9.]+ [KM]iB read" + rate,
       .told = {"splicant: reading /dev/stdin to its end: no length was given", ""}},
      {.columns = 80,
       .length = "200000",
       .resized = 0,
       .line = of_total + rate + ", [0-9]+ s left",
       .told = {""}},
      {.columns = 30,
       .length = "",
       .resized = 0,
       .line = "[0-9.]+ [KM]iB read" + rate,
       .told = {"splicant: reading /dev/stdin", "  to its end: no length was", "  given", ""}},
      {.columns = 30, .length = "200000", .resized = 0, .line = of_total, .told = {""}},
      {.columns = 80, .length = "200000", .resized = 30, .line = of_total, .told = {""}},
  };
  for (const Case& c : cases) {
    if ((c.columns != 80 || c.resized) && !SPLICANT_HAVE_TIOCGWINSZ)
      continue;  // the build cannot ask a terminal's width, and takes it as 80
    SCOPED_TRACE(std::to_string(c.columns) + " " + c.length + " " + std::to_string(c.resized));
    std::vector<std::string> args = {"/dev/stdin", "0", "new.bin", "0"};
    if (!c.length.empty())
      args.push_back(c.length);
    fs::remove(Path("new.bin"));
    ChildOptions o = OptionsIn(dir_, args);
    Result piped = RunTool(o, std::string(8 * kStep, 's'));
    fs::remove(Path("new.bin"));
    o.stderr_on_terminal = true;
    o.columns = c.columns;
    Child child(o);
    // A line is due once the reading has lasted a second.
    child.Send(step);
    Sleep(1100);
    child.Send(step);
    ASSERT_TRUE(child.ReadErrorUntil("\r")) << child.err();
    // The tool waits for more of the stream now, and writes nothing meanwhile.
    size_t resized_at = child.err().size();
    if (c.resized)
      child.Resize(c.resized);
    for (int i = 2; i < 8; ++i) {
      Sleep(300);
      child.Send(step);
      ASSERT_TRUE(child.ReadErrorUntil("\r", child.err().size())) << child.err();
    }
    EXPECT_EQ(child.Finish(), 0);
    EXPECT_EQ(child.out(), piped.out);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(ReadFile(Path("new.bin")), std::string(8 * kStep, 's'));

    const std::string& err = child.err();
    size_t columns = c.resized ? c.resized : c.columns;
    Screen screen(c.columns);
    screen.Write(err.substr(0, resized_at));
    screen.Resize(columns);
    screen.Write(err.substr(resized_at));
    // What stays is the word on reading to the end, fitted to the terminal as every line is;
    // the progress is erased.
    EXPECT_EQ(screen.wraps(), 0) << "a line wrapped";
    EXPECT_EQ(screen.Rows(), c.told);
    // The stream's line is erased before the write-back's, which this short a copy never shows.
    size_t erase = err.find_last_not_of("\r ");
    std::string last = LastLine(err, err.find('\r', erase));
    EXPECT_TRUE(std::regex_match(last, std::regex(c.line))) << last;
    EXPECT_LT(last.size(), columns);
  }
}

// A stream's bytes that find no room in a temporary file blame its directory, named with the
// variable that chooses it, not the source.
TEST_F(Terminal, ATemporaryFileThatCannotBeHadNamesItsDirectory) {
  SKIP_UNLESS_ROOT("mount a full tmpfs");
  Tmpfs full(Path("full"), "size=64k");
  ASSERT_TRUE(full.mounted);
  struct Case {
    std::string tmpdir;
    std::string said;
  };
  const Case cases[] = {
      {.tmpdir = Path("gone").string(),
       .said = "splicant: " + Path("gone").string() + " ($TMPDIR): No such file or directory\n"},
      {.tmpdir = full.path.string(),
       .said = "splicant: " + full.path.string() + " ($TMPDIR): No space left on device\n"},
  };
  // One byte more than a stream may keep in memory.
  const std::string stream((1 << 20) + 1, 's');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    Result runs[2];
    for (bool terminal : {false, true}) {
      // Into an existing file: bytes bound for a fresh one go straight there.
      ChildOptions o = OptionsIn(dir_, {"/dev/stdin", "0", "target.bin", "0", "100001"});
      o.stderr_on_terminal = terminal;
      o.columns = 200;  // the scratch directory's name whole (a build that cannot ask takes 80)
      o.environment = {{"TMPDIR", c.tmpdir}};
      runs[terminal] = RunTool(o, stream);
    }
    EXPECT_EQ(runs[0].out, ReadError("/dev/stdin"));
    EXPECT_EQ(runs[0].err, "");
    EXPECT_EQ(runs[1].out, runs[0].out);
    EXPECT_EQ(runs[1].status, runs[0].status);
    EXPECT_EQ(runs[1].err, c.said);
    EXPECT_EQ(ReadFile(Path("target.bin")), kTarget);
  }
}

// A name is shown on a terminal with its control characters (and bytes that are no UTF-8)
// escaped, in every line that names it and at every width, each line fitted to the terminal;
// standard output carries it byte for byte all the same.
TEST_F(Terminal, NamesReachTheTerminalEscapedAndEveryLineFitsIt) {
  struct Case {
    std::string name, shown;
  };
  const Case cases[] = {
      {.name = "x\x1b[2J\x1b[H.bin", .shown = "x\\033[2J\\033[H.bin"},    // clears the screen
      {.name = "\x1b]0;owned\x07.bin", .shown = "\\033]0;owned\\a.bin"},  // sets the window's title
      {.name = "x\rz.bin", .shown = "x\\rz.bin"},
      {.name = "x\nz.bin", .shown = "x\\nz.bin"},
      {.name = "\xc2\x9b"
               "2J\x9b.bin",
       .shown = "\\302\\2332J\\233.bin"},  // a C1 control, and one byte of it
      // Double-width characters and combining marks, valid UTF-8: shown as they are.
      {.name = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e-cre\xcc\x80me-bru\xcc\x82le\xcc\x81"
               "e.bin",
       .shown = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e-cre\xcc\x80me-bru\xcc\x82le\xcc\x81"
                "e.bin"},
  };
  for (const Case& c : cases) {
    // The name in a number, which is read up to it, and in a destination that cannot be made.
    std::vector<std::string> args = {"patch.bin", "4" + c.name, "missing/" + c.name, "0"};
    const unsigned short widths[] = {200, 80, 30, 10, 2};
    for (unsigned short columns : widths) {
      if (columns != 80 && !SPLICANT_HAVE_TIOCGWINSZ)
        continue;  // the build cannot ask a terminal's width, and takes it as 80
      SCOPED_TRACE(c.shown + " at " + std::to_string(columns));
      Result r = BothWays(args, "", columns);
      EXPECT_EQ(r.out, "*> Buffering file patch.bin (64 bytes) ...\r\nError writing file missing/" +
                           c.name + " !\r\n");
      EXPECT_EQ(r.status, 1);
      Screen screen(columns);
      screen.Write(r.err);
      EXPECT_EQ(screen.raw(), 0) << "a control character reached the terminal: " << r.err;
      EXPECT_EQ(screen.wraps(), 0) << "a line wrapped: " << r.err;
      if (columns == 200) {
        EXPECT_EQ(r.err, "splicant: src_pos 4" + c.shown +
                             " is read as 4: a number is hexadecimal digits only, and what "
                             "follows them (" +
                             c.shown + ") is left out\nsplicant: missing/" + c.shown +
                             ": No such file or directory\n");
      }
    }
  }
}

// What the screen shows: the rows, each without its trailing blanks.
std::vector<std::string> Shown(size_t columns, const std::string& bytes) {
  Screen screen(columns);
  screen.Write(bytes);
  EXPECT_EQ(screen.wraps(), 0) << "a line wrapped";
  return screen.Rows();
}

// The wait for a lock and the flush to a device fit the terminal on one row, a long name
// shortened in its middle, and leave the screen blank once they go.
TEST_F(Terminal, TheWaitAndTheFlushFitTheTerminal) {
  const std::string deep = "a-directory-with-a-rather-long-name/and-another-below-it";
  fs::create_directories(Path(deep));
  WriteFile(Path(deep + "/target.bin"), kTarget);
  struct Case {
    unsigned short columns;
    std::string dest;  // locked by the test while the tool waits; /dev/null is flushed
    std::string line;
  };
  const Case cases[] = {
      {.columns = 80,
       .dest = "target.bin",
       .line = "waiting for another program's lock on target.bin"},
      {.columns = 80,
       .dest = deep + "/target.bin",
       .line = "waiting for another program's lock on a-directory-with-a-...below-it/target.bin"},
      {.columns = 30, .dest = deep + "/target.bin", .line = "waiting for a lock on a-...in"},
      {.columns = 30, .dest = "target.bin", .line = "waiting for a lock on ta...in"},
      {.columns = 80, .dest = "/dev/null", .line = "64 B of 64 B (100%), flushing to the device"},
      {.columns = 30, .dest = "/dev/null", .line = "flushing to the device"},
  };
  for (const Case& c : cases) {
    if (c.columns != 80 && c.columns != 0 && !SPLICANT_HAVE_TIOCGWINSZ)
      continue;  // the build cannot ask a terminal's width, and takes it as 80
    SCOPED_TRACE(std::to_string(c.columns) + " " + c.dest);
    Reset();
    bool device = c.dest == "/dev/null";
    ToolLock lock(device ? fs::path("/dev/null") : Path(c.dest));
    ASSERT_TRUE(device || lock.held);
    if (device)
      lock.Release();
    ChildOptions o = OptionsIn(dir_, {"patch.bin", "0", c.dest, "0"});
    o.stderr_on_terminal = true;
    o.columns = c.columns;
    Child child(o);
    ASSERT_TRUE(ReadToQuestion(child));
    child.Send("y\n");
    ASSERT_TRUE(child.ReadErrorUntil(device ? "device" : "waiting")) << child.err();
    if (!device) {
      Sleep(200);  // the rest of the line
      lock.Release();
    }
    EXPECT_EQ(child.Finish(), 0);
    // What the run would change comes before the question, on rows of its own that fit too.
    size_t shown_at = child.err().find('\r');
    ASSERT_NE(shown_at, std::string::npos) << child.err();
    Shown(c.columns, child.err().substr(0, shown_at));
    const std::string err = child.err().substr(shown_at);
    // Up to the carriage return that starts the erase.
    EXPECT_EQ(Shown(c.columns, err.substr(0, err.find('\r', 1))), std::vector<std::string>{c.line});
    EXPECT_EQ(Shown(c.columns, err), std::vector<std::string>{""});
  }
}

// Waits until `child` has ended, for up to `ms` milliseconds; true when it did.
bool EndsWithin(const Child& child, int ms) {
  for (int waited = 0; waited < ms && child.Running(); waited += 5)
    Sleep(5);
  return !child.Running();
}

// An interrupt while the question waits for its answer ends the wait at once, and a person at the
// terminal is told that nothing was changed, on a line of its own after a prompt the terminal
// shows; the tool ends by that signal, with standard output as a run killed there leaves it. One
// ignored when the tool started (nohup) is no interrupt: the question still waits for its answer.
TEST_F(Terminal, AnInterruptAtTheQuestionSaysNothingWasChangedAndEndsByIt) {
  struct Case {
    int signal_number;
    bool answer_at_terminal;  // else from a pipe that stays open
    bool ignored_at_start;
  };
  const Case cases[] = {
      {.signal_number = SIGINT, .answer_at_terminal = true, .ignored_at_start = false},
      {.signal_number = SIGTERM, .answer_at_terminal = true, .ignored_at_start = false},
      {.signal_number = SIGHUP, .answer_at_terminal = false, .ignored_at_start = false},
      {.signal_number = SIGUSR1, .answer_at_terminal = false, .ignored_at_start = false},
      {.signal_number = SIGHUP, .answer_at_terminal = true, .ignored_at_start = true},
  };
  const std::string asked =
      Buffering("patch.bin", 64) + Buffering("target.bin", 1024) + Prompt("target.bin", 64, 0);
  const std::string told =
      "splicant: target.bin: interrupted at the question; nothing was changed\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal_number)) + (c.answer_at_terminal ? ", typed" : "") +
                 (c.ignored_at_start ? ", ignored at the start" : ""));
    for (bool terminal : {false, true}) {
      SCOPED_TRACE(terminal ? "on a terminal" : "piped");
      Reset();
      ChildOptions o = OptionsIn(dir_, {"patch.bin", "0", "target.bin", "0"});
      o.stderr_on_terminal = terminal;
      o.stdin_on_terminal = terminal && c.answer_at_terminal;
      o.columns = 80;
      if (c.ignored_at_start)
        o.ignored_signals = {c.signal_number};
      Child child(o);
      ASSERT_TRUE(ReadToQuestion(child));
      Sleep(100);  // well inside the wait
      kill(child.pid(), c.signal_number);
      if (c.ignored_at_start) {
        Sleep(200);
        ASSERT_TRUE(child.Running()) << "an ignored signal ended the question";
        child.Send("n\n");
        EXPECT_EQ(child.Finish(), 0);
        EXPECT_EQ(child.out(), asked + kAborted);
        EXPECT_EQ(child.err().find("interrupted"), std::string::npos) << child.err();
      } else {
        if (!EndsWithin(child, 2000)) {
          ADD_FAILURE() << "the wait went on after the interrupt";
          kill(child.pid(), SIGKILL);
        }
        EXPECT_EQ(child.Finish(), 128 + c.signal_number);
        EXPECT_EQ(child.out(), asked);
        const std::string& err = child.err();
        if (!terminal) {
          EXPECT_EQ(err, "");
        } else {
          // After what the run would change, and the question where the terminal shows it.
          EXPECT_EQ(WithoutPreview(err, "target.bin"),
                    (c.answer_at_terminal ? Prompt("target.bin", 64, 0) + "\n" : "") + told);
          Shown(80, err);
        }
      }
      EXPECT_EQ(ReadFile(Path("target.bin")), kTarget);
    }
  }
}

// A source that may be read but not written is told the way round it, a stream a shell makes of
// it: the name quoted for the shell, so that the words run as they stand, and escaped for the
// screen, on a line that fits the terminal.
TEST_F(Terminal, ASourceThatCannotBeWrittenIsToldTheWayRoundIt) {
  SKIP_UNLESS_ROOT("run the tool as another user");
  struct Case {
    std::string name;
    unsigned short columns;
    std::string name_shown;
    std::string way_round;  // after "give it as "
    bool runs;              // the words are the shell's as they stand: no character escaped
  };
  const Case cases[] = {
      {.name = "patch.bin",
       .columns = 200,
       .name_shown = "patch.bin",
       .way_round = "<(cat 'patch.bin')",
       .runs = true},
      {.name = "it's a patch.bin",
       .columns = 200,
       .name_shown = "it's a patch.bin",
       .way_round = "<(cat 'it'\\''s a patch.bin')",
       .runs = true},
      {.name = "''",
       .columns = 200,
       .name_shown = "''",
       .way_round = "<(cat ''\\'''\\''')",
       .runs = true},
      {.name = "$(touch pwned).bin",
       .columns = 200,
       .name_shown = "$(touch pwned).bin",
       .way_round = "<(cat '$(touch pwned).bin')",
       .runs = true},
      {.name = "tab\there.bin",
       .columns = 200,
       .name_shown = "tab\\there.bin",
       .way_round = "<(cat 'tab\\there.bin')",
       .runs = false},
      {.name = "it's a patch.bin",
       .columns = 40,
       .name_shown = "it's a patch.bin",
       .way_round = "<(cat 'it'\\''s a patch.bin')",
       .runs = true},
  };
  const std::string cause =
      ": Permission denied; the source is opened for writing too: in bash, "
      "zsh or ksh give it as ";
  for (const Case& c : cases) {
    if (c.columns < 200 && !SPLICANT_HAVE_TIOCGWINSZ)
      continue;  // the build cannot ask a terminal's width
    SCOPED_TRACE(c.name + " on " + std::to_string(c.columns) + " columns");
    Reset();
    WriteFile(Path(c.name), kPatch);
    chmod(Path(c.name).c_str(), 0444);
    ChildOptions o = OptionsIn(dir_, {c.name, "0", "target.bin", "0"});
    o.uid = 65534;
    o.stderr_on_terminal = true;
    o.columns = c.columns;
    Result r = RunTool(o, "y\n");
    EXPECT_EQ(r.out, OpenError(c.name));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Unfolded(r.err), "splicant: " + c.name_shown + cause + c.way_round + "\n");
    Shown(c.columns, r.err);
    if (c.runs) {
      // What bash reads through the words shown is the file.
      const fs::path script = Path("way-round.sh");
      WriteFile(script, "cd '" + dir_.string() + "' && cat " + c.way_round + "\n");
      FILE* shell = popen(("bash " + script.string()).c_str(), "r");
      ASSERT_NE(shell, nullptr);
      std::string read;
      char buffer[256];
      while (size_t n = fread(buffer, 1, sizeof buffer, shell))
        read.append(buffer, n);
      EXPECT_EQ(pclose(shell), 0);
      EXPECT_EQ(read, kPatch);
      fs::remove(script);
      EXPECT_FALSE(fs::exists(Path("pwned"))) << "a part of the name ran as a command";
    }
    fs::remove(Path(c.name));
  }
}

}  // namespace
