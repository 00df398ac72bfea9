// The tool seen from outside: the real binary, its bytes on standard output, its exit status, an
// empty standard error, and the files as it leaves them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "dialogue.h"
#include "process.h"
#include "scratch.h"

namespace {

class EndToEnd : public ScratchTest {
 protected:
  ChildOptions Options(std::vector<std::string> args) const { return OptionsIn(dir_, args); }
};

// --- The confirmation.

const std::string kTypicalHead =
    Buffering("patch.bin", 64) + Buffering("target.bin", 1024) + Prompt("target.bin", 8, 512);
const std::string kWritten = Writing(1024, "target.bin");

class Confirmation : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    WriteFile(Path("patch.bin"), kPatch);
    WriteFile(Path("target.bin"), kTarget);
  }
  ChildOptions Typical() const { return Options({"patch.bin", "10", "target.bin", "200", "8"}); }
  std::string Patched() const {
    std::string t = kTarget;
    t.replace(512, 8, kPatch.substr(16, 8));
    return t;
  }
};

TEST_F(Confirmation, OnlyAFirstByteYGoesOn) {
  struct Case {
    std::string input;
    bool goes_on;
  };
  const Case cases[] = {
      {.input = "Y\n", .goes_on = true},      {.input = "y\n", .goes_on = true},
      {.input = "yes\n", .goes_on = true},    {.input = "Yes\r\n", .goes_on = true},
      {.input = "y", .goes_on = true},        {.input = "y\x1a", .goes_on = true},
      {.input = "n\n", .goes_on = false},     {.input = "N\n", .goes_on = false},
      {.input = "\n", .goes_on = false},      {.input = "\r\n", .goes_on = false},
      {.input = " y\n", .goes_on = false},    {.input = "", .goes_on = false},
      {.input = "\x1ay\n", .goes_on = false}, {.input = "\ny\n", .goes_on = false},
      {.input = "\ry\n", .goes_on = false},   {.input = "Y\xcc\n", .goes_on = true},
  };
  for (const Case& c : cases) {
    WriteFile(Path("target.bin"), kTarget);
    Result r = RunTool(Typical(), c.input);
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(r.out, kTypicalHead + (c.goes_on ? kWritten : kAborted));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(Path("target.bin")), c.goes_on ? Patched() : kTarget);
  }
}

TEST_F(Confirmation, UnreadableInputDeclines) {
  int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);  // a read from it fails
  ASSERT_GE(fd, 0);
  ChildOptions o = Typical();
  o.stdin_fd = fd;
  Result r = RunTool(o);
  close(fd);
  EXPECT_EQ(r.out, kTypicalHead + kAborted);
  EXPECT_EQ(ReadFile(Path("target.bin")), kTarget);
}

TEST_F(Confirmation, LeavesEverythingAfterTheAnswerLineForTheNextReader) {
  struct Case {
    std::string input, rest;
  };
  const Case cases[] = {
      {.input = "y\nnext command\n", .rest = "next command\n"},
      {.input = "y\r\nnext\n", .rest = "next\n"},
      {.input = "yes please\r\r\nnext",
       .rest = "\r\nnext"},  // one CR ends the line; the second stays
      {.input = "n\nnext", .rest = "next"},
      {.input = "y\n\n", .rest = "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    // Through a pipe: the test keeps the pipe's reading end and reads what the tool left.
    // Wine cannot look into a pipe that comes from the host, nor can a build without tee look
    // into any, so there the byte after a CR is never taken (taking it could wait for a writer,
    // or take a byte that is not the LF); pipes made within Windows are looked into.
    WriteFile(Path("target.bin"), kTarget);
    std::string rest = c.rest;
    size_t cr = c.input.find('\r');
    bool cannot_look = UnderWine() || !SPLICANT_HAVE_TEE;
    if (cannot_look && cr != std::string::npos && c.input[cr + 1] == '\n')
      rest = c.input.substr(cr + 1);
    {
      Child child(Typical());
      child.Send(c.input);
      child.CloseInput();
      EXPECT_EQ(child.Finish(), 0);
      char buf[256];
      ssize_t n = read(child.input_reader(), buf, sizeof buf);
      EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), rest);
    }
    // Through a file: the shared file position tells where the tool stopped.
    WriteFile(Path("target.bin"), kTarget);
    WriteFile(Path("input"), c.input);
    int fd = open(Path("input").c_str(), O_RDONLY);
    ChildOptions o = Typical();
    o.stdin_fd = fd;
    RunTool(o);
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), c.rest);
  }
}

TEST_F(Confirmation, PromptIsReadableOnAPipeBeforeTheAnswerIsSent) {
  Child child(Typical());
  ASSERT_TRUE(child.ReadUntil(kTypicalHead)) << child.out();
  child.Send("y\n");
  EXPECT_EQ(child.Finish(), 0);
  EXPECT_EQ(child.out(), kTypicalHead + kWritten);
  EXPECT_EQ(ReadFile(Path("target.bin")), Patched());
}

TEST_F(Confirmation, PromptIsVisibleOnATerminalBeforeTheAnswerIsSent) {
  if (UnderWine())
    GTEST_SKIP() << "Wine's console wraps the output in escape sequences of its own";
  ChildOptions o = Typical();
  o.stdout_on_terminal = true;
  Child child(o);
  ASSERT_TRUE(child.ReadUntil(kTypicalHead)) << child.out();
  child.Send("n\n");
  EXPECT_EQ(child.Finish(), 0);
  EXPECT_EQ(child.out(), kTypicalHead + kAborted);
  EXPECT_EQ(child.err(), "");
  EXPECT_EQ(ReadFile(Path("target.bin")), kTarget);
}

// --- Failures: each reported, each leaving what it did not have to touch as it was.

class Failures : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    WriteFile(Path("patch.bin"), kPatch);
    WriteFile(Path("target.bin"), kTarget);
  }
  static constexpr uid_t kNobody = 65534;
};

TEST_F(Failures, FilesWithoutWritePermissionCannotBeOpened) {
  SKIP_UNLESS_ROOT("run the tool as another user");
  struct Case {
    std::vector<std::string> args;
    std::string readonly_file;
    std::string out;
  };
  const Case cases[] = {
      {.args = {"patch.bin", "0", "target.bin", "0"},
       .readonly_file = "patch.bin",
       .out = OpenError("patch.bin")},
      {.args = {"patch.bin", "0", "target.bin", "0"},
       .readonly_file = "target.bin",
       .out = Buffering("patch.bin", 64) + OpenError("target.bin")},
  };
  for (const Case& c : cases) {
    for (const char* f : {"patch.bin", "target.bin"})
      chmod(Path(f).c_str(), 0666);
    chmod(Path(c.readonly_file).c_str(), 0444);
    ChildOptions o = Options(c.args);
    o.uid = kNobody;
    Result r = RunTool(o, "y\n");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(Path("target.bin")), kTarget);
  }
}

// A person at a terminal is told why, on standard error, in the words Unix tools use; standard
// output is the same as on a pipe, and a standard error that is no terminal stays empty.
TEST_F(Failures, ATerminalIsToldWhy) {
  if (UnderWine())
    GTEST_SKIP() << "the causes are set up with mounts, users and signals of the host";
  SKIP_UNLESS_ROOT("mount file systems and run the tool as another user");
  struct Case {
    std::string name;
    std::function<void()> set_up;  // before each of the two runs
    std::vector<std::string> args;
    uid_t uid;
    std::string answer;
    std::function<void(Child&)> at_prompt;  // null: the answer is sent at once
    std::string said;                       // on the terminal's standard error
    rlim_t file_size_limit = RLIM_INFINITY;
    std::string tmpdir = "";  // $TMPDIR where set
  };
  auto reset = [&] {
    WriteFile(Path("patch.bin"), kPatch);
    WriteFile(Path("target.bin"), kTarget);
    chmod(Path("patch.bin").c_str(), 0666);
  };
  Tmpfs readonly(Path("ro"), "size=1m");
  ASSERT_TRUE(readonly.mounted);
  WriteFile(readonly.path / "target.bin", kTarget);
  ASSERT_EQ(mount(nullptr, readonly.path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  Tmpfs full(Path("full"), "size=64k");
  ASSERT_TRUE(full.mounted);
  // Where a stream's bytes go on past memory: straight into a fresh destination that can be made
  // without a name, else a temporary file, which is then the one that meets a limit.
  const char* tmpdir = getenv("TMPDIR");
  const std::string spilled_into =
      SPLICANT_HAVE_O_TMPFILE ? "new.bin"
                              : std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + " ($TMPDIR)";
  // 2 MiB of a 4 MiB image to be kept by copying, the image in a directory that takes no file.
  auto keep_2_mib_from_a_locked_directory = [&] {
    fs::create_directory(Path("locked"));
    WriteFile(Path("locked/image.bin"), std::string(4 << 20, 'i'));
    WriteFile(Path("big.bin"), std::string(2 << 20, 'b'));
    chmod(Path("locked/image.bin").c_str(), 0666);
    chmod(Path("big.bin").c_str(), 0666);
    chmod(Path("locked").c_str(), 0555);
  };
  const Case cases[] = {
      {.name = "no read access",
       .set_up = [&] { chmod(Path("patch.bin").c_str(), 0200); },
       .args = {"patch.bin", "0", "target.bin", "0"},
       .uid = kNobody,
       .answer = "y\n",
       .at_prompt = nullptr,
       .said = "splicant: patch.bin: Permission denied\n"},
      {.name = "no write access to the source",
       .set_up = [&] { chmod(Path("patch.bin").c_str(), 0444); },
       .args = {"patch.bin", "0", "target.bin", "0"},
       .uid = kNobody,
       .answer = "y\n",
       .at_prompt = nullptr,
       .said =
           "splicant: patch.bin: Permission denied; the source is opened for writing too: in bash, "
           "zsh or ksh give it as <(cat 'patch.bin')\n"},
      {.name = "source on a read-only mount",
       .set_up = nullptr,
       .args = {"ro/target.bin", "0", "target.bin", "0"},
       .uid = 0,
       .answer = "y\n",
       .at_prompt = nullptr,
       .said = "splicant: ro/target.bin: Read-only file system; the source is opened for writing "
               "too: in "
               "bash, zsh or ksh give it as <(cat 'ro/target.bin')\n"},
      {.name = "read-only mount",
       .set_up = nullptr,
       .args = {"patch.bin", "0", "ro/target.bin", "0"},
       .uid = 0,
       .answer = "y\n",
       .at_prompt = nullptr,
       .said = "splicant: ro/target.bin: Read-only file system\n"},
      {.name = "full disk",
       .set_up = [&] { WriteFile(Path("big.bin"), std::string(256 << 10, 'b')); },
       .args = {"big.bin", "0", "full/new.bin", "0"},
       .uid = 0,
       .answer = "",
       .at_prompt = nullptr,
       .said = "splicant: full/new.bin: No space left on device\n"},
      {.name = "unreachable end",
       .set_up = nullptr,
       .args = {"patch.bin", "0", "target.bin", "7FFFFFFFFFFFFFFF", "10"},
       .uid = 0,
       .answer = "y\n",
       .at_prompt = nullptr,
       .said =
           "splicant: target.bin: the run would end at 0x800000000000000F, past the largest file "
           "this file system holds\n"},
      {.name = "nowhere to keep the bytes the run replaces",
       // 2 MiB kept by copying, where neither the file's directory nor $TMPDIR takes a file.
       .set_up = keep_2_mib_from_a_locked_directory,
       .args = {"big.bin", "0", "locked/image.bin", "0"},
       .uid = kNobody,
       .answer = "y\n",
       .at_prompt = nullptr,
       .said =
           "splicant: locked/image.bin: no journal can stand beside it, so a kill would leave the "
           "run partly written\n"
           "splicant: locked/image.bin: the bytes the run would replace could not be kept, so none "
           "was written: " +
           Path("locked").string() + ": Permission denied; " + Path("nowhere").string() +
           " ($TMPDIR): No such file or directory\n",
       .file_size_limit = RLIM_INFINITY,
       .tmpdir = Path("nowhere").string()},
      {.name = "the place the bytes the run replaces are kept in fills up",
       // As above, but $TMPDIR takes the file and then has no room for the 2 MiB: that place is
       // named with its error, not the destination.
       .set_up = keep_2_mib_from_a_locked_directory,
       .args = {"big.bin", "0", "locked/image.bin", "0"},
       .uid = kNobody,
       .answer = "y\n",
       .at_prompt = nullptr,
       .said =
           "splicant: locked/image.bin: no journal can stand beside it, so a kill would leave the "
           "run partly written\n"
           "splicant: locked/image.bin: the bytes the run would replace could not be kept, so none "
           "was written: " +
           full.path.string() + " ($TMPDIR): No space left on device\n",
       .file_size_limit = RLIM_INFINITY,
       .tmpdir = full.path.string()},
      {.name = "renamed at the prompt",
       .set_up = nullptr,
       .args = {"patch.bin", "0", "target.bin", "0"},
       .uid = 0,
       .answer = "y\n",
       .at_prompt = [&](Child&) { fs::rename(Path("target.bin"), Path("moved.bin")); },
       .said = "splicant: target.bin: renamed or replaced while the question was open\n"},
      {.name = "a directory as the destination",
       .set_up = [&] { fs::create_directories(Path("directory")); },
       .args = {"patch.bin", "0", "directory", "0"},
       .uid = 0,
       .answer = "",
       .at_prompt = nullptr,
       .said = "splicant: directory: is a directory\n"},
      // The process's file size limit (ulimit -f), not the file system, stops the run: the limit
      // is named, whether the file is grown to the run's end or written a piece at a time.
      {.name = "file size limit, an existing file grown",
       .set_up = [&] { WriteFile(Path("big.bin"), std::string(64 << 10, 'b')); },
       .args = {"big.bin", "0", "target.bin", "200"},
       .uid = 0,
       .answer = "y\n",
       .at_prompt = nullptr,
       // The journal, which keeps the replaced bytes a mebibyte into it, is past the limit too.
       .said =
           "splicant: target.bin: no journal can stand beside it, so a kill would leave the run "
           "partly written\n"
           "splicant: target.bin: the run would end at 0x10200, past the largest file this process "
           "may write, 16384 bytes (ulimit -f)\n",
       .file_size_limit = 16 << 10},
      {.name = "file size limit, a fresh file",
       .set_up = [&] { WriteFile(Path("big.bin"), std::string(64 << 10, 'b')); },
       .args = {"big.bin", "0", "new.bin", "200"},
       .uid = 0,
       .answer = "",
       .at_prompt = nullptr,
       .said = "splicant: new.bin: the run would end at 0x10200, past the largest file this "
               "process may "
               "write, 16384 bytes (ulimit -f)\n",
       .file_size_limit = 16 << 10},
      {.name = "file size limit, a stream held in memory",
       .set_up = nullptr,
       .args = {"/dev/stdin", "0", "new.bin", "0"},
       .uid = 0,
       .answer = std::string(64 << 10, 's'),
       .at_prompt = nullptr,
       .said = "splicant: reading /dev/stdin to its end: no length was given\n"
               "splicant: new.bin: the run would end at 0x10000, past the largest file this "
               "process may "
               "write, 16384 bytes (ulimit -f)\n",
       .file_size_limit = 16 << 10},
      // Past the 1 MiB a stream may take in memory; what is left unread when the write fails
      // fits the pipe.
      {.name = "file size limit, a stream written into a fresh file as it is read",
       .set_up = nullptr,
       .args = {"/dev/stdin", "0", "new.bin", "0"},
       .uid = 0,
       .answer = std::string((1 << 20) + (32 << 10), 's'),
       .at_prompt = nullptr,
       .said =
           "splicant: reading /dev/stdin to its end: no length was given\nsplicant: " +
           spilled_into +
           ": File too large; this process may write files of at most 1064960 bytes (ulimit -f)\n",
       .file_size_limit = (1 << 20) + (16 << 10)},
      // Under a file size limit only a write that meets it names it: a failure of any other
      // kind, or in opening, is told as it would be without the limit.
      {.name = "a missing source under a file size limit",
       .set_up = nullptr,
       .args = {"missing.bin", "0", "target.bin", "0"},
       .uid = 0,
       .answer = "y\n",
       .at_prompt = nullptr,
       .said = "splicant: missing.bin: No such file or directory\n",
       .file_size_limit = 16 << 10},
      {.name = "a full disk under a file size limit it does not reach",
       .set_up = [&] { WriteFile(Path("big.bin"), std::string(256 << 10, 'b')); },
       .args = {"big.bin", "0", "full/new.bin", "0"},
       .uid = 0,
       .answer = "",
       .at_prompt = nullptr,
       .said = "splicant: full/new.bin: No space left on device\n",
       .file_size_limit = 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result runs[2];
    for (bool terminal : {false, true}) {
      reset();
      fs::remove(Path("moved.bin"));
      fs::remove(full.path / "new.bin");
      if (c.set_up)
        c.set_up();
      ChildOptions o = Options(c.args);
      o.uid = c.uid;
      o.stderr_on_terminal = terminal;
      o.columns = 300;  // each cause on one row, the scratch directory named whole
      o.file_size_limit = c.file_size_limit;
      if (!c.tmpdir.empty())
        o.environment.push_back({"TMPDIR", c.tmpdir});
      Child child(o);
      if (c.at_prompt) {
        ASSERT_TRUE(ReadToQuestion(child));
        c.at_prompt(child);
      }
      child.Send(c.answer);
      Result& r = runs[terminal ? 1 : 0];
      r.status = child.Finish();
      r.out = child.out();
      r.err = child.err();
    }
    EXPECT_EQ(runs[0].err, "");
    EXPECT_EQ(runs[1].out, runs[0].out) << "standard output depends on standard error";
    EXPECT_EQ(runs[1].status, runs[0].status);
    // What the run would change is told before the question, and tested on its own.
    EXPECT_EQ(Unfolded(WithoutPreview(runs[1].err, c.args[2])), c.said);
  }
}

TEST_F(Failures, CreateRefusedInADirectoryWithoutWritePermission) {
  SKIP_UNLESS_ROOT("run the tool as another user");
  fs::create_directory(Path("locked"));
  chmod(Path("locked").c_str(), 0555);
  chmod(Path("patch.bin").c_str(), 0666);
  ChildOptions o = Options({"patch.bin", "0", "locked/new.bin", "0"});
  o.uid = kNobody;
  Result r = RunTool(o);
  EXPECT_EQ(r.out, Buffering("patch.bin", 64) + WriteError("locked/new.bin"));
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(Path("locked/new.bin")));
}

TEST_F(Failures, FileSizeLimitStopsTheGrowth) {
  if (UnderWine())
    GTEST_SKIP() << "Wine grows files in its server, where the limit raises a signal instead";
  struct Case {
    std::string dest;
    bool exists;
  };
  // The limit lies between the old size and the size the run needs.
  for (const Case& c :
       {Case{.dest = "target.bin", .exists = true}, Case{.dest = "new.bin", .exists = false}}) {
    SCOPED_TRACE(c.dest);
    std::string big(64 * 1024, 'B');
    WriteFile(Path("big.bin"), big);
    ChildOptions o = Options({"big.bin", "0", c.dest, "200"});
    o.file_size_limit = 16 * 1024;
    Result r = RunTool(o, "y\n");
    std::string head = Buffering("big.bin", 65536);
    if (c.exists) {
      head += Buffering("target.bin", 1024) + Prompt("target.bin", 65536, 512);
    }
    EXPECT_EQ(r.out, head + WriteError(c.dest));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    if (c.exists) {
      EXPECT_EQ(ReadFile(Path(c.dest)), kTarget);
    } else {
      EXPECT_FALSE(fs::exists(Path(c.dest)));
    }
  }
}

TEST_F(Failures, DanglingLinkIsNeverWrittenThrough) {
  if (UnderWine())
    GTEST_SKIP() << "Wine shows a host link as its target, so a dangling one is no entry";
  ASSERT_EQ(symlink("nowhere/../victim.bin", Path("link.bin").c_str()), 0);
  Result r = RunTool(Options({"patch.bin", "0", "link.bin", "0"}), "y\n");
  EXPECT_EQ(r.out, Buffering("patch.bin", 64) + OpenError("link.bin"));
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(Path("victim.bin")));
}

TEST_F(EndToEnd, AnExistingFileReachedThroughALinkIsPatchedAndTheLinkKept) {
  // The name the tool checks before it writes leads, through the link, to the file it opened.
  WriteFile(Path("patch.bin"), kPatch);
  fs::create_directory(Path("real"));
  WriteFile(Path("real/target.bin"), kTarget);
  ASSERT_EQ(symlink("real/target.bin", Path("link.bin").c_str()), 0);
  Result r = RunTool(Options({"patch.bin", "0", "link.bin", "200"}), "y\n");
  EXPECT_EQ(r.out, Buffering("patch.bin", 64) + Buffering("link.bin", 1024) +
                       Prompt("link.bin", 64, 512) + Writing(1024, "link.bin"));
  EXPECT_EQ(r.status, 0);
  std::string want = kTarget;
  want.replace(512, 64, kPatch);
  EXPECT_EQ(ReadFile(Path("real/target.bin")), want);
  EXPECT_TRUE(fs::is_symlink(Path("link.bin")));
  EXPECT_EQ(fs::read_symlink(Path("link.bin")), "real/target.bin");
}

TEST_F(Failures, ClosedStandardOutputDoesNotStopTheCopy) {
  // A reader that has gone away, and no standard output at all: then the files the tool opens
  // must not take its place and receive the dialogue.
  for (bool descriptor_closed : {false, true}) {
    SCOPED_TRACE(descriptor_closed ? "descriptor closed" : "reader gone");
    WriteFile(Path("target.bin"), kTarget);
    ChildOptions o = Options({"patch.bin", "0", "target.bin", "10"});
    o.stdout_closed = !descriptor_closed;
    o.no_stdout = descriptor_closed;
    Result r = RunTool(o, "y\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string want = kTarget;
    want.replace(16, 64, kPatch);
    EXPECT_EQ(ReadFile(Path("target.bin")), want);
    EXPECT_EQ(ReadFile(Path("patch.bin")), kPatch);
  }
}

TEST_F(Failures, OverlongFileNameEndsWithTheConversionReport) {
  // Every component stays within the system's limit; the whole name does not fit a message.
  std::string name;
  while (name.size() < 4100)
    name += std::string(200, 'd') + "/";
  name += "source.bin";
  Result r = RunTool(Options({name, "0", "new.bin", "0"}));
  EXPECT_TRUE(
      std::regex_match(r.out, std::regex("Exception EConvertError in module " + ProgramFileName() +
                                         " at [0-9A-F]{8}\\.\n"
                                         "Format result longer than 4096 characters\\.\r\n")))
      << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(Path("new.bin")));
}

TEST_F(Failures, ExhaustedMemoryEndsWithTheReportAndChangesNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer owns the allocator";
#endif
  if (UnderWine())
    GTEST_SKIP() << "Wine itself needs more memory than the limit leaves";
  // A run that overlaps itself within one file goes through the tool's own buffer.
  std::string before(3 << 20, 'x');
  for (size_t i = 0; i < before.size(); i += 4096)
    before[i] = static_cast<char>(i / 4096);
  WriteFile(Path("same.bin"), before);
  ChildOptions o = Options({"same.bin", "0", "same.bin", "10"});
  // Room for what the program takes to start, not for the 1 MiB buffer of the copy.
  o.data_limit = 768 * 1024;
  Result r = RunTool(o, "y\n");
  std::string head = Buffering("same.bin", 3145728) + Buffering("same.bin", 3145728) +
                     Prompt("same.bin", 3145728, 16);
  ASSERT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_TRUE(std::regex_match(r.out.substr(head.size()),
                               std::regex("Exception EOutOfMemory in module splicant at "
                                          "[0-9A-F]{8}\\.\nOut of memory\\.\r\n")))
      << r.out.substr(head.size());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(ReadFile(Path("same.bin")) == before) << "the destination changed";
}

// --- What only Windows has: a command line that arrives as one text, and wildcards in names.

class WindowsOnly : public EndToEnd {
 protected:
  void SetUp() override {
    if (!UnderWine())
      GTEST_SKIP() << "POSIX hands the arguments over already split, and takes no wildcards";
    EndToEnd::SetUp();
    WriteFile(Path("patch.bin"), kPatch);
  }
  // Empties the scratch directory but for patch.bin, then makes `files` (names relative to it,
  // directories included).
  void Prepare(const std::map<std::string, std::string>& files) const {
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename() != "patch.bin")
        fs::remove_all(entry.path());
    }
    for (const auto& [name, bytes] : files) {
      fs::create_directories(Path(name).parent_path());
      WriteFile(Path(name), bytes);
    }
  }
};

// A relative name of more than MAX_PATH (260) characters, in directories of short enough names
// for Linux: `levels` directories of 60 characters, then `leaf`.
std::string DeepName(int levels, const std::string& leaf) {
  std::string name;
  for (int i = 0; i < levels; ++i)
    name += std::string(60, static_cast<char>('a' + i)) + "/";
  return name + leaf;
}

TEST_F(WindowsOnly, CommandLineIsSplitByTheToolsOwnRule) {
  const std::string kUsageHead = "\r\nSplicant v1.00\r\n";
  struct Case {
    std::string line;  // after the program's name
    std::string out;
    std::map<std::string, std::string> files;  // what the copy made
  };
  const std::string buffering = Buffering("patch.bin", 64);
  const Case cases[] = {
      {.line = "patch.bin \"\" a.bin 10 20",
       .out = buffering + Writing(86, "10"),
       .files = {{"10", std::string(32, '\0') + kPatch.substr(10)}}},  // src_pos from "a.bin": 0xA
      {.line = "patch.bin 0 \"new file.bin\" 0 4",
       .out = buffering + Writing(4, "new file.bin"),
       .files = {{"new file.bin", "0123"}}},
      {.line = "\tpatch.bin\t1\r\nnew.bin \x01 0  4 ignored \"and this\"",
       .out = buffering + Writing(4, "new.bin"),
       .files = {{"new.bin", "1234"}}},
      {.line = "pa\"tch.b\"in 0 ne\"w.b\"in 0 2",
       .out = buffering + Writing(2, "new.bin"),
       .files = {{"new.bin", "01"}}},
      {.line = "\"\" \"\"\"\" patch.bin 0 new.bin 0 3",
       .out = buffering + Writing(3, "new.bin"),
       .files = {{"new.bin", "012"}}},
      {.line = "patch.bin 0 new.bin 0 \"4",
       .out = buffering + Writing(4, "new.bin"),
       .files = {{"new.bin", "0123"}}},  // a quoted run may end with the text
      {.line = "patch.bin 0 new.bin", .out = kUsageHead, .files = {}},
      {.line = "patch.bin 0 \"\" new.bin", .out = kUsageHead, .files = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Prepare({});
    ChildOptions o = Options({});
    o.raw_command_line = c.line;
    Result r = RunTool(o);
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    if (c.out != kUsageHead) {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::map<std::string, std::string> want = c.files;
    want["patch.bin"] = kPatch;
    EXPECT_TRUE(Tree(dir_) == want);
  }
}

TEST_F(WindowsOnly, WildcardNameThatMatchesAFileExistsAndFailsToOpen) {
  // Names past MAX_PATH take their wildcards as short ones do.
  const std::string deep = DeepName(5, "");
  WriteFile(Path("t1.bin"), kTarget);
  fs::create_directories(Path(deep));
  WriteFile(Path(deep + "t1.bin"), kTarget);
  struct Case {
    std::string dest, out;
    int status;
  };
  const Case cases[] = {
      {.dest = "t*.bin", .out = OpenError("t*.bin"), .status = 0},
      {.dest = "t?.bin", .out = OpenError("t?.bin"), .status = 0},
      // Matching nothing, the name is absent; the system refuses to create it.
      {.dest = "q*.bin", .out = WriteError("q*.bin"), .status = 1},
      {.dest = deep + "t*.bin", .out = OpenError(deep + "t*.bin"), .status = 0},
      {.dest = deep + "q*.bin", .out = WriteError(deep + "q*.bin"), .status = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    Result r = RunTool(Options({"patch.bin", "0", c.dest, "0"}), "y\n");
    EXPECT_EQ(r.out, Buffering("patch.bin", 64) + c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ReadFile(Path("t1.bin")), kTarget);
    EXPECT_EQ(ReadFile(Path(deep + "t1.bin")), kTarget);
    EXPECT_EQ(Tree(dir_).size(), 3u);
  }
}

TEST_F(WindowsOnly, NamesReachTheFilesAsTyped) {
  // No character outside ASCII may turn into a look-alike on its way from the command line to the
  // file calls and the messages: not into a quote, a digit or '?'. Wine keeps a Windows name as
  // its UTF-8 on the Linux side, which is what the files are checked by; the messages show it in
  // UTF-8 too.
  const std::string buffering = Buffering("patch.bin", 64);
  const std::string old = "........";
  const std::string patched = "..ghij..";  // 4 bytes from 0x10 of patch.bin, at 2
  auto overwrite = [&](const std::string& name) {
    return buffering + Buffering(name, 8) + Prompt(name, 4, 2) + Writing(8, name);
  };
  auto create = [&](const std::string& name, int size) { return buffering + Writing(size, name); };
  // Past MAX_PATH: relative with '/', and absolute through Wine's drive with '\\' and directory
  // names outside ASCII (about 1,800 characters, each of these letters two bytes on Linux).
  const std::string deep = DeepName(5, "t.bin");
  std::string deep_host;
  for (int i = 0; i < 30; ++i)
    deep_host += "φάκελος-" + std::string(50, static_cast<char>('0' + i % 10)) + "/";
  deep_host += "t.bin";
  const std::string deep_windows = WindowsPath(Path(deep_host).string());
  const std::string edges = "\u0080\u07FF\u0800\uFFFF\U00010000\U0010FFFF.bin";

  struct Case {
    std::string line;                                  // after the program's name
    std::map<std::string, std::string> before, after;  // besides patch.bin, by their Linux names
    std::string out;
  };
  const Case cases[] = {
      // Fullwidth quotation marks (U+FF02) are part of the name; only ASCII quotes enclose.
      {.line = "patch.bin 0 \"d＂ 4 ＂x.bin\" 0",
       .before = {},
       .after = {{"d＂ 4 ＂x.bin", kPatch}},
       .out = create("d＂ 4 ＂x.bin", 64)},
      {.line = "patch.bin 10 ＂t.bin＂ 2 4",
       .before = {{"＂t.bin＂", old}, {"t.bin", old}},
       .after = {{"＂t.bin＂", patched}, {"t.bin", old}},
       .out = overwrite("＂t.bin＂")},
      // The fullwidth digit one (U+FF11) is no digit: the number is 0 (a length of 0: all).
      {.line = "patch.bin １ new.bin 0 4",
       .before = {},
       .after = {{"new.bin", "0123"}},
       .out = create("new.bin", 4)},
      {.line = "patch.bin 0 new.bin 0 １",
       .before = {},
       .after = {{"new.bin", kPatch}},
       .out = create("new.bin", 64)},
      // Greek, CJK, an emoji (a surrogate pair in UTF-16; in a source's name too), a letter of
      // the ANSI code page, and the first and last character of each UTF-8 length.
      {.line = "patch.bin 0 αρχείο.bin 0 4",
       .before = {},
       .after = {{"αρχείο.bin", "0123"}},
       .out = create("αρχείο.bin", 4)},
      {.line = "patch.bin 10 日本語.bin 2 4",
       .before = {{"日本語.bin", old}},
       .after = {{"日本語.bin", patched}},
       .out = overwrite("日本語.bin")},
      {.line = "😀.bin 2 new😀.bin 0",
       .before = {{"😀.bin", "emoji"}},
       .after = {{"😀.bin", "emoji"}, {"new😀.bin", "oji"}},
       .out = Buffering("😀.bin", 5) + Writing(3, "new😀.bin")},
      {.line = "patch.bin 10 é.bin 2 4",
       .before = {{"é.bin", old}},
       .after = {{"é.bin", patched}},
       .out = overwrite("é.bin")},
      {.line = "patch.bin 0 " + edges + " 0 4",
       .before = {},
       .after = {{edges, "0123"}},
       .out = create(edges, 4)},
      {.line = "patch.bin 10 " + deep + " 2 4",
       .before = {{deep, old}},
       .after = {{deep, patched}},
       .out = overwrite(deep)},
      {.line = "patch.bin 10 " + deep_windows + " 2 4",
       .before = {{deep_host, old}},
       .after = {{deep_host, patched}},
       .out = overwrite(deep_windows)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Prepare(c.before);
    ChildOptions o = Options({});
    o.raw_command_line = c.line;
    Result r = RunTool(o, "y\n");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::map<std::string, std::string> want = c.after;
    want["patch.bin"] = kPatch;
    EXPECT_TRUE(Tree(dir_) == want);
  }
}

// A console shows the names as typed too.
struct ConsoleCase {
  std::string label, name;
  std::string wine_cannot_show;  // why, where Wine's console cannot show this name
};

void PrintTo(const ConsoleCase& c, std::ostream* os) {
  *os << c.label;
}

class WindowsOnlyConsole : public WindowsOnly, public testing::WithParamInterface<ConsoleCase> {};

TEST_P(WindowsOnlyConsole, ShowsTheNameAsTyped) {
  const ConsoleCase& c = GetParam();
  if (!c.wine_cannot_show.empty())
    GTEST_SKIP() << c.wine_cannot_show;
  ChildOptions o = Options({"patch.bin", "0", c.name, "0", "4"});
  o.stdout_on_terminal = true;
  Result r = RunTool(o);
  // Wine's console hides and shows the cursor around each write, with escape sequences.
  std::string shown = std::regex_replace(r.out, std::regex("\x1b\\[[0-9;?]*[A-Za-z]"), "");
  EXPECT_EQ(shown, Buffering("patch.bin", 64) + Writing(4, c.name));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(Path(c.name)), "0123");
}

INSTANTIATE_TEST_SUITE_P(
    Names, WindowsOnlyConsole,
    testing::Values(
        ConsoleCase{.label = "greek", .name = "αρχείο.bin", .wine_cannot_show = ""},
        ConsoleCase{.label = "cjk", .name = "日本語.bin", .wine_cannot_show = ""},
        ConsoleCase{.label = "ansi", .name = "é.bin", .wine_cannot_show = ""},
        ConsoleCase{
            .label = "emoji",
            .name = "😀.bin",
            .wine_cannot_show = "Wine's console shows each half of a surrogate pair as U+FFFD"}),
    [](const testing::TestParamInfo<ConsoleCase>& case_info) { return case_info.param.label; });

// --- Large files: sizes past 32 bits, and a cost that follows the run, not the file.

TEST_F(EndToEnd, PatchesAFiveGibibyteSparseDestinationAtASmallOffset) {
  const int64_t size = int64_t{5} << 30;
  {
    int fd = open(Path("big.img").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(pwrite(fd, "TAIL", 4, size - 4), 4);
    close(fd);
  }
  WriteFile(Path("patch.bin"), kPatch);
  Result r = RunTool(Options({"patch.bin", "0", "big.img", "1000"}), "y\n");
  EXPECT_EQ(r.out, Buffering("patch.bin", 64) + Buffering("big.img", 5368709120) +
                       Prompt("big.img", 64, 4096) + Writing(5368709120, "big.img"));
  EXPECT_EQ(r.status, 0);

  struct stat st;
  ASSERT_EQ(stat(Path("big.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the destination was rewritten, not patched";
  int fd = open(Path("big.img").c_str(), O_RDONLY);
  char buf[72];
  ASSERT_EQ(pread(fd, buf, sizeof buf, 4092), 72);
  EXPECT_EQ(std::string(buf, 72), std::string(4, '\0') + kPatch + std::string(4, '\0'));
  ASSERT_EQ(pread(fd, buf, 4, size - 4), 4);
  EXPECT_EQ(std::string(buf, 4), "TAIL");
  close(fd);
}

// Positions past 32 bits land where they were asked to, and an end no file can reach touches
// nothing.

// A sparse file of `size` bytes holding `bytes` at `offset`.
void MakeSparse(const fs::path& path, int64_t size, int64_t offset, const std::string& bytes) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

std::string ReadAt(const fs::path& path, int64_t offset, size_t size) {
  std::string bytes(size, '\0');
  int fd = open(path.c_str(), O_RDONLY);
  ssize_t n = pread(fd, bytes.data(), size, offset);
  close(fd);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

TEST_F(EndToEnd, PositionsPast32BitsLandWhereTheyWereAskedTo) {
  WriteFile(Path("patch.bin"), kPatch);
  const int64_t gib = int64_t{1} << 30;
  ASSERT_NO_FATAL_FAILURE(MakeSparse(Path("big.img"), 3 * gib, 0, "HEAD"));
  ASSERT_NO_FATAL_FAILURE(MakeSparse(Path("src.img"), 6 * gib, 0x140000000, "MARK0123456789ab"));
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string dest;
    int64_t dest_size, at;
    std::string bytes;
  };
  const std::string buffering = Buffering("patch.bin", 64);
  const Case cases[] = {
      {.args = {"patch.bin", "0", "big.img", "80000000"},
       .out = buffering + Buffering("big.img", 3221225472) + Prompt("big.img", 64, 2147483648) +
              Writing(3221225472, "big.img"),
       .dest = "big.img",
       .dest_size = 3 * gib,
       .at = 0x80000000,
       .bytes = kPatch},
      {.args = {"patch.bin", "0", "new.img", "123456789"},
       .out = buffering + Writing(4886718409, "new.img"),
       .dest = "new.img",
       .dest_size = 0x123456789 + 64,
       .at = 0x123456789,
       .bytes = kPatch},
      {.args = {"src.img", "140000000", "out.bin", "0", "10"},
       .out = Buffering("src.img", 6442450944) + Writing(16, "out.bin"),
       .dest = "out.bin",
       .dest_size = 16,
       .at = 0,
       .bytes = "MARK0123456789ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[3]);
    Result r = RunTool(Options(c.args), "y\n");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(Path(c.dest))), c.dest_size);
    EXPECT_EQ(ReadAt(Path(c.dest), c.at, c.bytes.size()), c.bytes);
  }
  EXPECT_EQ(ReadAt(Path("big.img"), 0, 4), "HEAD");
  EXPECT_EQ(ReadAt(Path("big.img"), 0x80000000 - 4, 4), std::string(4, '\0'));
}

TEST_F(EndToEnd, AnEndNoFileCanReachTouchesNothing) {
  WriteFile(Path("patch.bin"), kPatch);
  struct Case {
    std::string dst_pos, length;
    bool needs_size_limit;  // past the file system's largest file, yet a valid offset
  };
  const Case cases[] = {
      {.dst_pos = "7FFFFFFFFFFFFFF0", .length = "8", .needs_size_limit = true},
      {.dst_pos = "7FFFFFFFFFFFFFFF",
       .length = "10",
       .needs_size_limit = false},  // the end is past the largest offset
      {.dst_pos = "10000000000000000000", .length = "10", .needs_size_limit = false},  // saturated
  };
  for (const Case& c : cases) {
    for (bool exists : {true, false}) {
      SCOPED_TRACE(c.dst_pos + (exists ? " into target.bin" : " into new.bin"));
      if (c.needs_size_limit) {
        int fd = open(Path("probe").c_str(), O_CREAT | O_WRONLY, 0644);
        bool reaches = ftruncate(fd, 0x7FFFFFFFFFFFFFF8) == 0;
        close(fd);
        fs::remove(Path("probe"));
        if (reaches) {
          std::cout << "skipped: this file system's files reach that far\n";
          continue;
        }
      }
      WriteFile(Path("target.bin"), kTarget);
      std::string dest = exists ? "target.bin" : "new.bin";
      Result r = RunTool(Options({"patch.bin", "0", dest, c.dst_pos, c.length}), "y\n");
      std::string tail = WriteError(dest);
      ASSERT_GE(r.out.size(), tail.size()) << r.out;
      EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(ReadFile(Path("target.bin")), kTarget);
      EXPECT_EQ(Tree(dir_).size(), 2u) << "something was left behind";
    }
  }
}

// --- Progress: a sign of life on a terminal's standard error, and nothing anywhere else.

TEST_F(EndToEnd, ALongCopyShowsItsProgressOnATerminalOnly) {
  if (UnderWine())
    GTEST_SKIP() << "the test mounts a tmpfs for its source";
  SKIP_UNLESS_ROOT("mount a tmpfs for a source of a few GiB");
  Tmpfs tmp(Path("tmp"), "size=9g");
  ASSERT_TRUE(tmp.mounted);
  ASSERT_NO_FATAL_FAILURE(MakeLarge(tmp.path / "big.bin", 4096));
  Result piped = RunTool(Options({"tmp/big.bin", "0", "tmp/copy.bin", "0"}));
  fs::remove(tmp.path / "copy.bin");
  ChildOptions o = Options({"tmp/big.bin", "0", "tmp/copy.bin", "0"});
  o.stderr_on_terminal = true;
  Result shown;
  {
    // However fast the copy runs here, it lasts past the one second after which progress shows:
    // once under way it is stopped for longer than that, then let go on.
    Child child(o);
    ASSERT_TRUE(WaitUntilHolding(tmp.path, (int64_t{4096} + 16) << 20));
    ASSERT_TRUE(child.Running()) << "the copy ended before the test could hold it";
    kill(child.pid(), SIGSTOP);
    Sleep(1300);
    kill(child.pid(), SIGCONT);
    shown.status = child.Finish();
    shown.out = child.out();
    shown.err = child.err();
  }

  // Stopped and let go on mid-copy, it still copies every byte where it belongs.
  EXPECT_EQ(
      system(("cmp -s " + (tmp.path / "big.bin").string() + " " + (tmp.path / "copy.bin").string())
                 .c_str()),
      0)
      << "the copy that was stopped and let go on differs from its source";
  EXPECT_EQ(piped.out, Buffering("tmp/big.bin", 4294967296) + Writing(4294967296, "tmp/copy.bin"));
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(shown.out, piped.out);
  EXPECT_EQ(shown.status, 0);
  EXPECT_TRUE(std::regex_search(
      shown.err, std::regex("\r[0-9.]+ [KMG]?i?B of 4\\.00 GiB \\([0-9]+%\\), [0-9.]+ [KMG]?i?B/s, "
                            "[0-9:]+ s? ?left")))
      << shown.err;
  // Erased before the closing message: blanks over the last line, the cursor back at its start.
  EXPECT_TRUE(std::regex_search(shown.err, std::regex("\r +\r$"))) << shown.err;
}

// What became of the destination after an interrupt, and a wait for another program's lock, are
// told on a terminal's standard error; standard output is the same as without one.
TEST_F(EndToEnd, AnInterruptAndAWaitForALockAreToldOnATerminal) {
  if (UnderWine())
    GTEST_SKIP() << "the test mounts a tmpfs and takes a lock on the host";
  SKIP_UNLESS_ROOT("mount a tmpfs for a large source");
  Tmpfs tmp(Path("tmp"), "size=3g");
  ASSERT_TRUE(tmp.mounted);
  ASSERT_NO_FATAL_FAILURE(MakeLarge(tmp.path / "big.bin", 1024));
  // What the interrupt left, as the terminal is told it: a fresh file is not there, a run kept
  // is put back, a run over the bound that could not be kept is said to the byte.
  struct Case {
    const char* name;
    int64_t size;  // of the destination before, -1 for none; a large one is a hole
    std::string said;
  } cases[] = {
      {.name = "fresh", .size = -1, .said = "splicant: tmp/copy\\.bin: interrupted; not created\n"},
      {.name = "growing",
       .size = 1024,
       .said = "splicant: tmp/copy\\.bin: interrupted; left as it was\n"},
      {.name = "over the bound",
       .size = int64_t{3} << 29,
       .said = "splicant: tmp/copy\\.bin: interrupted; bytes 0x0-0x([0-9A-F]+) written \\(the run "
               "was not "
               "kept\\)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tmp.path / "copy.bin");
    if (c.size == 1024)
      WriteFile(tmp.path / "copy.bin", kTarget);
    if (c.size > 1024) {
      WriteFile(tmp.path / "copy.bin", "");
      fs::resize_file(tmp.path / "copy.bin", static_cast<uintmax_t>(c.size));
    }
    ChildOptions o = Options({"tmp/big.bin", "0", "tmp/copy.bin", "0"});
    o.stderr_on_terminal = true;
    o.columns = 200;  // each line on one row
    Child child(o);
    if (c.size >= 0) {
      ASSERT_TRUE(ReadToQuestion(child));
      child.Send("y\n");
    }
    ASSERT_TRUE(WaitUntilHolding(tmp.path, (int64_t{1024} + 16) << 20));
    kill(child.pid(), SIGINT);
    EXPECT_EQ(child.Finish(), 128 + SIGINT);
    std::smatch said;
    const std::string err = Unfolded(child.err());
    ASSERT_TRUE(std::regex_search(err, said, std::regex(c.said + "$"))) << err;
    if (c.size >= 0) {
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(tmp.path / "copy.bin")), c.size);
    }
    if (said.size() > 1) {
      // The last byte said to be written is the source's, the next one is as it was.
      int64_t last = std::stoll(said[1].str(), nullptr, 16);
      std::ifstream source(tmp.path / "big.bin", std::ios::binary);
      std::ifstream copy(tmp.path / "copy.bin", std::ios::binary);
      char want[2] = {}, got[2] = {};
      source.seekg(last);
      source.read(want, 2);
      copy.seekg(last);
      copy.read(got, 2);
      EXPECT_EQ(got[0], want[0]);
      EXPECT_EQ(got[1], '\0');
    }
  }

  WriteFile(Path("patch.bin"), kPatch);
  WriteFile(Path("target.bin"), kTarget);
  ToolLock lock(Path("target.bin"));
  ASSERT_TRUE(lock.held);
  ChildOptions o = Options({"patch.bin", "0", "target.bin", "0"});
  o.stderr_on_terminal = true;
  Child child(o);
  ASSERT_TRUE(ReadToQuestion(child));
  child.Send("y\n");
  Sleep(300);
  lock.Release();
  EXPECT_EQ(child.Finish(), 0);
  EXPECT_EQ(WithoutPreview(child.err(), "target.bin"),
            "\rwaiting for another program's lock on target.bin"
            "\r" +
                std::string(48, ' ') + "\r")
      << "the wait is said, and erased once the lock comes";
  EXPECT_EQ(ReadFile(Path("target.bin")).substr(0, 64), kPatch);
}

// --- Before the question: what the run will change, as a terminal shows it.

// A partition entry: eleven of its sixteen bytes are not zero.
const std::string kEntry("\x80\x01\x01\x00\x83\xFE\xFF\xFF\x3F\x00\x00\x00\xC1\xFF\x0F\x00", 16);

// Each line told before the question, as a terminal 80 and 30 columns wide shows it, no row
// wrapped; standard output is byte for byte the piped run's, a piped standard error stays empty,
// and the destination is what the answer made it.
TEST_F(EndToEnd, BeforeTheQuestionATerminalIsToldWhatTheRunWillChange) {
  if (UnderWine())
    GTEST_SKIP() << "Wine's console wraps the output in escape sequences of its own";
  SKIP_UNLESS_ROOT("attach a loop device and mount a tmpfs");
  Tmpfs tmpfs(Path("tmp"), "size=1m");  // shares no blocks, whatever the scratch directory does
  ASSERT_TRUE(tmpfs.mounted);
  const std::string disk(1 << 20, '\0');
  std::string patched = disk;
  patched.replace(0x1BE, 16, kEntry);
  const std::string fw = Pattern(0x2000);
  auto sparse = [](const fs::path& path, int64_t size) {
    WriteFile(path, "");
    fs::resize_file(path, static_cast<uintmax_t>(size));
  };
  const std::string entry_at_80 =
      "splicant: disk.img: 11 of the 16 bytes would change, hex 1BE to 1CC:\n"
      "  1BE was 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
      "      now 80 01 01 .. 83 FE FF FF 3F .. .. .. C1 FF 0F\n";
  const std::string entry_at_30 =
      "splicant: disk.img: 11 of the\n"
      "  16 bytes would change, hex\n"
      "  1BE to 1CC:\n"
      "  1BE was 00 00 00 00\n"
      "      now 80 01 01 ..\n"
      "  1C2 was 00 00 00 00\n"
      "      now 83 FE FF FF\n"
      "  1C6 was 00 00 00 00\n"
      "      now 3F .. .. ..\n"
      "  1CA was 00 00 00\n"
      "      now C1 FF 0F\n";

  struct Case {
    std::string name;
    std::vector<std::string> args;  // LOOP: a loop device over disk.img
    std::string answer;
    std::string dest;  // the file the answer changes or leaves; empty: none to look at
    std::string before, after;
    std::string at80, at30;  // the rows of the terminal, one "\n" after each
    // The line about a number, which the terminal's own fitting shapes (its exact words are a
    // test of their own), before the rows; the question after them, as on standard output.
    std::string number_line = "";
    bool answer_at_terminal = false;  // standard output piped, the answer typed at the terminal
  };
  const std::string question = Prompt("disk.img", 16, 446);
  const Case cases[] = {
      {.name = "bytes differ",
       .args = {"part.bin", "0", "disk.img", "1BE"},
       .answer = "y\n",
       .dest = "disk.img",
       .before = disk,
       .after = patched,
       .at80 = entry_at_80,
       .at30 = entry_at_30},
      {.name = "the run already stands there",
       .args = {"part.bin", "0", "disk.img", "1BE"},
       .answer = "y\n",
       .dest = "disk.img",
       .before = patched,
       .after = patched,
       .at80 = "splicant: disk.img: the 16 bytes already stand there: no byte would change\n",
       .at30 = "splicant: disk.img: the 16\n"
               "  bytes already stand there:\n"
               "  no byte would change\n"},
      {.name = "an empty argument moves the others up",
       .args = {"part.bin", "0", "disk.img", "", "1BE"},
       .answer = "y\n",
       .dest = "disk.img",
       .before = disk,
       .after = patched,
       .at80 = "splicant: argument 4 is empty and left out, so the ones after move up: dst_pos\n"
               "  is 1BE, length is not given, which copies the rest of the source\n" +
               entry_at_80,
       .at30 = "splicant: argument 4 is empty\n"
               "  and left out, so the ones\n"
               "  after move up: dst_pos is\n"
               "  1BE, length is not given,\n"
               "  which copies the rest of\n"
               "  the source\n" +
               entry_at_30},
      {.name = "a length read as 0 copies the rest of the source",
       .args = {"part.bin", "0", "disk.img", "1BE", "0x10"},
       .answer = "n\n",
       .dest = "disk.img",
       .before = disk,
       .after = disk,
       .at80 = entry_at_80,
       .at30 = entry_at_30,
       .number_line =
           "splicant: length 0x10 is read as 0: numbers are hexadecimal, written without 0x; a "
           "length of 0 copies the rest of the source\n"},
      {.name = "the file grows",
       .args = {"fw.bin", "0", "target.bin", "3F0", "40"},
       .answer = "n\n",
       .dest = "target.bin",
       .before = kTarget,
       .after = kTarget,
       .at80 = "splicant: target.bin: all 16 bytes it replaces would change, hex 3F0 to 3FF:\n"
               "  3F0 was 2E 2E 2E 2E 2E 2E 2E 2E 2E 2E 2E 2E 2E 2E 2E 2E\n"
               "      now 00 07 0E 15 1C 23 2A 31 38 3F 46 4D 54 5B 62 69\n"
               "splicant: target.bin: it would grow from 1024 to 1072 bytes\n",
       .at30 = "splicant: target.bin: all 16\n"
               "  bytes it replaces would\n"
               "  change, hex 3F0 to 3FF:\n"
               "  3F0 was 2E 2E 2E 2E\n"
               "      now 00 07 0E 15\n"
               "  3F4 was 2E 2E 2E 2E\n"
               "      now 1C 23 2A 31\n"
               "  3F8 was 2E 2E 2E 2E\n"
               "      now 38 3F 46 4D\n"
               "  3FC was 2E 2E 2E 2E\n"
               "      now 54 5B 62 69\n"
               "splicant: target.bin: it\n"
               "  would grow from 1024 to\n"
               "  1072 bytes\n"},
      {.name = "the file grows past a gap",
       .args = {"fw.bin", "0", "target.bin", "500", "10"},
       .answer = "y\n",
       .dest = "target.bin",
       .before = kTarget,
       .after = kTarget + std::string(0x100, '\0') + fw.substr(0, 16),
       .at80 = "splicant: target.bin: it would grow from 1024 to 1296 bytes, with 256 zero\n"
               "  bytes before the run\n",
       .at30 = "splicant: target.bin: it\n"
               "  would grow from 1024 to\n"
               "  1296 bytes, with 256 zero\n"
               "  bytes before the run\n"},
      {.name = "within one file, the bytes as they were before",
       .args = {"fw.bin", "1000", "fw.bin", "1008", "20"},
       .answer = "y\n",
       .dest = "fw.bin",
       .before = fw,
       .after = Moved(fw, 0x1000, 0x1008, 0x20),
       .at80 = "splicant: fw.bin: all 32 bytes would change, hex 1008 to 1027:\n"
               "  1008 was 48 4F 56 5D 64 6B 72 79 80 87 8E 95 9C A3 AA B1\n"
               "       now 10 17 1E 25 2C 33 3A 41 48 4F 56 5D 64 6B 72 79\n"
               "  1018 was B8 BF C6 CD D4 DB E2 E9 F0 F7 FE 05 0C 13 1A 21\n"
               "       now 80 87 8E 95 9C A3 AA B1 B8 BF C6 CD D4 DB E2 E9\n",
       .at30 = "splicant: fw.bin: all 32\n"
               "  bytes would change, hex\n"
               "  1008 to 1027:\n"
               "  1008 was 48 4F 56 5D\n"
               "       now 10 17 1E 25\n"
               "  100C was 64 6B 72 79\n"
               "       now 2C 33 3A 41\n"
               "  1010 was 80 87 8E 95\n"
               "       now 48 4F 56 5D\n"
               "  1014 was 9C A3 AA B1\n"
               "       now 64 6B 72 79\n"},
      {.name = "a stream's bytes",
       .args = {"/dev/zero", "0", "target.bin", "1FC", "8"},
       .answer = "n\n",
       .dest = "target.bin",
       .before = kTarget,
       .after = kTarget,
       .at80 = "splicant: target.bin: all 8 bytes would change, hex 1FC to 203:\n"
               "  1FC was 2E 2E 2E 2E 2E 2E 2E 2E\n"
               "      now 00 00 00 00 00 00 00 00\n",
       .at30 = "splicant: target.bin: all 8\n"
               "  bytes would change, hex 1FC\n"
               "  to 203:\n"
               "  1FC was 2E 2E 2E 2E\n"
               "      now 00 00 00 00\n"
               "  200 was 2E 2E 2E 2E\n"
               "      now 00 00 00 00\n"},
      {.name = "a device is not kept",
       .args = {"part.bin", "0", "LOOP", "1BE"},
       .answer = "n\n",
       .dest = "disk.img",
       .before = disk,
       .after = disk,
       .at80 = "splicant: LOOP: 11 of the 16 bytes would change, hex 1BE to 1CC:\n"
               "  1BE was 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
               "      now 80 01 01 .. 83 FE FF FF 3F .. .. .. C1 FF 0F\n"
               "splicant: LOOP: if interrupted or failed, the run stays partly written:\n"
               "  the 16 bytes it replaces are on a device, whose bytes are never kept\n",
       .at30 = "splicant: LOOP: 11 of\n"
               "  the 16 bytes would change,\n"
               "  hex 1BE to 1CC:\n"
               "  1BE was 00 00 00 00\n"
               "      now 80 01 01 ..\n"
               "  1C2 was 00 00 00 00\n"
               "      now 83 FE FF FF\n"
               "  1C6 was 00 00 00 00\n"
               "      now 3F .. .. ..\n"
               "  1CA was 00 00 00\n"
               "      now C1 FF 0F\n"
               "splicant: LOOP: if\n"
               "  interrupted or failed, the\n"
               "  run stays partly written:\n"
               "  the 16 bytes it replaces\n"
               "  are on a device, whose\n"
               "  bytes are never kept\n"},
      {.name = "over the keep bound",
       .args = {"tmp/big.bin", "0", "tmp/image.bin", "0"},
       .answer = "n\n",
       .dest = "",
       .before = "",
       .after = "",
       .at80 = "splicant: tmp/image.bin: the 67108865 bytes it replaces are more than the 16\n"
               "  MiB compared: not compared\n"
               "splicant: tmp/image.bin: if interrupted or failed, the run stays partly\n"
               "  written: the 67108865 bytes it replaces are more than the 64 MiB kept by\n"
               "  copying, and this file system cannot share them\n",
       .at30 = "splicant: tmp/image.bin: the\n"
               "  67108865 bytes it replaces\n"
               "  are more than the 16 MiB\n"
               "  compared: not compared\n"
               "splicant: tmp/image.bin: if\n"
               "  interrupted or failed, the\n"
               "  run stays partly written:\n"
               "  the 67108865 bytes it\n"
               "  replaces are more than the\n"
               "  64 MiB kept by copying, and\n"
               "  this file system cannot\n"
               "  share them\n"},
      {.name = "the question where it can be seen",
       .args = {"part.bin", "0", "disk.img", "1BE"},
       .answer = "y\n",
       .dest = "disk.img",
       .before = disk,
       .after = patched,
       .at80 = entry_at_80,
       .at30 = entry_at_30,
       .number_line = "",
       .answer_at_terminal = true},
  };
  WriteFile(Path("part.bin"), kEntry);
  for (const Case& c : cases) {
    for (unsigned short columns : {uint16_t{80}, uint16_t{30}}) {
      if (columns != 80 && !SPLICANT_HAVE_TIOCGWINSZ)
        continue;  // the build cannot ask a terminal's width, and takes it as 80
      SCOPED_TRACE(c.name + " at " + std::to_string(columns));
      Result runs[2];
      std::string device, piped_device;
      for (bool terminal : {false, true}) {
        WriteFile(Path("fw.bin"), fw);
        WriteFile(Path("target.bin"), kTarget);
        if (!c.dest.empty())
          WriteFile(Path(c.dest), c.before);
        sparse(tmpfs.path / "big.bin", (64 << 20) + 1);
        sparse(tmpfs.path / "image.bin", (64 << 20) + 1);
        std::vector<std::string> args = c.args;
        std::optional<Loop> loop;
        if (args[2] == "LOOP") {
          loop.emplace(Path("disk.img"));
          ASSERT_FALSE(loop->device.empty());
          device = args[2] = loop->device;
          if (!terminal)
            piped_device = device;
        }
        ChildOptions o = Options(args);
        o.stderr_on_terminal = terminal;
        o.stdin_on_terminal = terminal && c.answer_at_terminal;
        o.columns = columns;
        runs[terminal] = RunTool(o, c.answer);
        loop.reset();
        if (!c.dest.empty()) {
          EXPECT_EQ(ReadFile(Path(c.dest)), c.after) << (terminal ? "on a terminal" : "piped");
        }
      }
      EXPECT_EQ(runs[0].err, "");
      // Each run has a loop device of its own, which tests running beside it may make another.
      std::string piped_out = runs[0].out;
      for (size_t at = 0;
           !device.empty() && (at = piped_out.find(piped_device, at)) != std::string::npos;
           at += device.size())
        piped_out.replace(at, piped_device.size(), device);
      EXPECT_EQ(runs[1].out, piped_out) << "standard output depends on standard error";
      EXPECT_EQ(runs[1].status, runs[0].status);

      std::string err = runs[1].err;
      // The line on a number comes first, over as many rows as the width takes; its words are
      // checked here, its fit with the rest.
      size_t number_end = 0;
      if (!c.number_line.empty()) {
        number_end = err.find('\n') + 1;
        while (err.compare(number_end, 2, "  ") == 0)
          number_end = err.find('\n', number_end) + 1;
      }
      ASSERT_EQ(Unfolded(err.substr(0, number_end)), c.number_line);
      Screen number_rows(columns);
      number_rows.Write(err.substr(0, number_end));
      EXPECT_EQ(number_rows.wraps(), 0) << "a row of the number's line wrapped";
      err.erase(0, number_end);
      if (c.answer_at_terminal) {
        ASSERT_GE(err.size(), question.size());
        EXPECT_EQ(err.substr(err.size() - question.size()), question);
        err.resize(err.size() - question.size());
      }
      Screen screen(columns);
      screen.Write(err);
      EXPECT_EQ(screen.wraps(), 0) << "a row wrapped";
      std::string rows;
      for (const std::string& row : screen.Rows())
        rows += row.empty() ? "" : row + "\n";
      std::string want = columns == 80 ? c.at80 : c.at30;
      for (size_t at; !device.empty() && (at = want.find("LOOP")) != std::string::npos;)
        want.replace(at, 4, device);
      EXPECT_EQ(rows, want);
    }
  }
}

// A run that is to have a journal where none can stand beside the destination (here a name too
// long for the journal's) is told so before the question, once; with SPLICANT_DURABLE=1 it is
// told that the run will be refused, and it is. A run that needs no journal, or has one, is told
// nothing of it.
TEST_F(EndToEnd, BeforeTheQuestionATerminalIsToldWhereNoJournalCanStand) {
  if (UnderWine())
    GTEST_SKIP() << "the Windows build keeps no journal, and says so before every such run";
  const std::string long_name = std::string(240, 'n') + ".bin";  // its journal's name: 262 bytes
  const std::string before(8192, 'o');
  WriteFile(Path("patch.bin"), std::string(64, 'p'));
  fs::create_directory(Path("locked"));
  chmod(Path("patch.bin").c_str(), 0666);  // a source is opened for writing too
  struct Case {
    std::string name, dest, dst_pos;
    bool durable;
    std::string notice;  // "": none
    int status;
    uid_t uid = 0;  // nonzero: run as this user, who may write the file but not its directory
  };
  const std::string kill =
      ": no journal can stand beside it, so a kill would leave the run partly "
      "written";
  const std::string refused =
      ": no journal can stand beside it, so the run will be refused: "
      "SPLICANT_DURABLE=1 asks for one";
  const Case cases[] = {
      {"across pages, no room for its journal's name", long_name, "FF0", false, kill, 0},
      {"durable, no room for its journal's name", long_name, "FF0", true, refused, 1},
      {"within one page, which needs no journal", long_name, "10", false, "", 0},
      {"across pages, with a journal", "short.bin", "FF0", false, "", 0},
      {"across pages, in a directory it may not write", "locked/image.bin", "FF0", false, kill, 0,
       65534},
  };
  for (const Case& c : cases) {
#ifndef __linux__
    if (c.dst_pos == "10")
      continue;  // this system may act on a kill inside one page's write: it gets a journal
#endif
    SCOPED_TRACE(c.name);
    if (c.uid != 0 && geteuid() != 0)
      continue;  // only root runs the tool as another user
    chmod(Path("locked").c_str(), 0755);
    WriteFile(Path(c.dest), before);
    chmod(Path(c.dest).c_str(), 0666);
    chmod(Path("locked").c_str(), 0555);
    ChildOptions o = Options({"patch.bin", "0", c.dest, c.dst_pos, "20"});
    o.uid = c.uid;
    o.stderr_on_terminal = o.stdin_on_terminal = true;
    if (c.durable)
      o.environment = {{"SPLICANT_DURABLE", "1"}};
    Result r = RunTool(o, "y\n");
    EXPECT_EQ(r.status, c.status);
    const std::string err = Unfolded(r.err);
    const size_t question = err.find(kQuestion);
    ASSERT_NE(question, std::string::npos) << err;
    // The name is shortened to fit the terminal; the words after it are whole.
    const std::string& said = c.notice;
    if (c.notice.empty()) {
      EXPECT_EQ(err.find("journal"), std::string::npos) << err;
    } else {
      EXPECT_LT(err.find(said), question) << err;
      EXPECT_EQ(err.find(said, err.find(said) + 1), std::string::npos) << "told twice:\n" << err;
    }
    const int64_t at = std::stoll(c.dst_pos, nullptr, 16);
    std::string after = before;
    if (c.status == 0)
      after.replace(static_cast<size_t>(at), 0x20, std::string(0x20, 'p'));
    EXPECT_EQ(ReadFile(Path(c.dest)), after);
    if (c.status != 0) {
      const std::string tail = WriteError(c.dest);
      ASSERT_GE(r.out.size(), tail.size());
      EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    }
    chmod(Path("locked").c_str(), 0755);
    fs::remove(Path(c.dest));
  }
}

// Where standard output is the terminal itself, the question shows there once, and standard error
// does not repeat it.
TEST_F(EndToEnd, TheQuestionIsNotRepeatedWhereStandardOutputShowsIt) {
  if (UnderWine())
    GTEST_SKIP() << "Wine's console wraps the output in escape sequences of its own";
  WriteFile(Path("patch.bin"), kPatch);
  WriteFile(Path("target.bin"), kTarget);
  ChildOptions o = Options({"patch.bin", "0", "target.bin", "0"});
  o.stdout_on_terminal = o.stderr_on_terminal = o.stdin_on_terminal = true;
  Result r = RunTool(o, "n\n");
  EXPECT_NE(r.out.find(kQuestion), std::string::npos);
  EXPECT_NE(r.err.find("would change"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kQuestion), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(Path("target.bin")), kTarget);
}

// A device may take long to be given what the system holds for it: the line says so until the
// flush is over, then goes.
TEST_F(EndToEnd, AWriteToADeviceSaysOnATerminalThatItFlushes) {
  if (UnderWine())
    GTEST_SKIP() << "Wine's console wraps the output in escape sequences of its own";
  WriteFile(Path("patch.bin"), kPatch);
  ChildOptions o = Options({"patch.bin", "0", "/dev/null", "0"});
  o.stderr_on_terminal = true;
  Result r = RunTool(o, "y\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.err, std::regex("\r64 B of 64 B \\(100%\\), flushing to the "
                                                 "device\r +\r")))
      << r.err;
}

// --- Sparse files: holes stay holes where the destination allows, and no space is freed.

constexpr int64_t kMiB = 1 << 20;

// `size` bytes with `fill` stored (written, allocated) at each of `extents` (offset, length);
// the rest is a hole.
void MakeWithExtents(const fs::path& path, int64_t size,
                     std::vector<std::pair<int64_t, int64_t>> extents, char fill) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  for (auto [offset, length] : extents) {
    std::string bytes(static_cast<size_t>(length), fill);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(length));
  }
  fsync(fd);
  close(fd);
}

int64_t Allocated(const fs::path& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
}

TEST_F(EndToEnd, HolesStayHolesAndNoSpaceIsFreed) {
  struct Case {
    std::string name;
    std::function<void()> set_up;
    std::vector<std::string> args;
    std::function<std::string(const std::string& source, const std::string& dest)> want;
    int64_t most_allocated, least_allocated;  // of the destination afterwards
  };
  const std::string src = Path("src.img").string(), dst = Path("dst.img").string();
  const Case cases[] = {
      {.name = "a fresh destination keeps the source's holes",
       .set_up =
           [&] {
             MakeWithExtents(src, 64 * kMiB, {{0, kMiB}, {32 * kMiB, kMiB}}, 'S');
           },
       .args = {"src.img", "0", "dst.img", "0"},
       .want = [](const std::string& source, const std::string&) { return source; },
       .most_allocated = 3 * kMiB,
       .least_allocated = 0},
      {.name = "a destination that grows gets no data in the growth but the run's",
       .set_up =
           [&] {
             MakeWithExtents(src, 64 * kMiB, {{0, kMiB}, {32 * kMiB, kMiB}}, 'S');
             MakeWithExtents(dst, kMiB, {{0, kMiB}}, 'D');
           },
       .args = {"src.img", "0", "dst.img", "100000"},
       .want = [](const std::string& source, const std::string& dest) { return dest + source; },
       .most_allocated = 4 * kMiB,
       .least_allocated = kMiB},
      {.name = "source holes over destination data become zeros; the space stays",
       .set_up =
           [&] {
             MakeWithExtents(src, 8 * kMiB, {{4 * kMiB, kMiB}}, 'S');
             MakeWithExtents(dst, 8 * kMiB, {{0, 8 * kMiB}}, 'D');
           },
       .args = {"src.img", "0", "dst.img", "0"},
       .want = [](const std::string& source, const std::string&) { return source; },
       .most_allocated = 9 * kMiB,
       .least_allocated = 8 * kMiB},
      {.name = "zeros stored as data stay data",
       .set_up =
           [&] {
             MakeWithExtents(src, 4 * kMiB, {{0, 4 * kMiB}}, '\0');
           },
       .args = {"src.img", "0", "dst.img", "0"},
       .want = [](const std::string& source, const std::string&) { return source; },
       .most_allocated = 5 * kMiB,
       .least_allocated = 4 * kMiB},
      {.name = "a same-file overlap that crosses holes moves the bytes as they were",
       .set_up =
           [&] {
             MakeWithExtents(dst, 8 * kMiB, {{0, kMiB}, {3 * kMiB, kMiB}}, 'A');
             int fd = open(dst.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, "BBBB", 4, 3 * kMiB + 10), 4);
             close(fd);
           },
       .args = {"dst.img", "0", "dst.img", "80000", "600000"},
       .want = [](const std::string&,
                  const std::string& dest) { return Moved(dest, 0, 512 * 1024, 6 * kMiB); },
       .most_allocated = 9 * kMiB,
       .least_allocated = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(src);
    fs::remove(dst);
    ASSERT_NO_FATAL_FAILURE(c.set_up());
    std::string source = fs::exists(src) ? ReadFile(src) : "";
    std::string dest = fs::exists(dst) ? ReadFile(dst) : "";
    Result r = RunTool(Options(c.args), "y\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(ReadFile(dst) == c.want(source, dest)) << "the destination's bytes differ";
    if (UnderWine())
      continue;  // Wine writes holes as zeros; only the bytes are compared
    int64_t allocated = Allocated(dst);
    // A build that cannot tell holes (no SEEK_DATA) writes them as zeros: it still frees no
    // space, but keeps no hole.
    if (SPLICANT_HAVE_SEEK_DATA) {
      EXPECT_LE(allocated, c.most_allocated);
    }
    EXPECT_GE(allocated, c.least_allocated);
  }
}

}  // namespace
