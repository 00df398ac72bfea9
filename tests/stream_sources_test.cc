// Sources that can be read only once, front to back, seen from outside: a pipe on standard input,
// process substitution, a FIFO, a named pipe of Windows' own, character devices. The real binary
// takes its run from the stream as the stream comes; what lands in the destination is compared
// every time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "dialogue.h"
#include "process.h"
#include "scratch.h"

namespace {

std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args)
    text += " '" + a + "'";
  return text;
}

// Feeds bytes into a FIFO from a thread of its own, as a writer in another process would. The
// writer goes once its bytes are read, or once the reader has gone. Its end is open before the
// tool starts: a reader that opens the FIFO without waiting for a writer (Wine's server does)
// would otherwise find no writer yet, take that for the end of the stream, and leave the writer
// waiting for a reader that never comes.
class FifoWriter {
 public:
  FifoWriter(const fs::path& path, const std::string& bytes)
      // A reader of the test's own lets the writer's end open at once; it reads nothing, so every
      // byte goes to the tool. Close-on-exec: a child that inherited the writing end would never
      // see the stream end.
      : holder_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
        feeder_(WritingEnd(path), bytes, [this] {
          // The end is closed once the tool has taken every byte, so that it opened the FIFO
          // while there still was a writer: a reader that opens it later would wait for a writer.
          int waiting = 1;
          while (!stop_ && waiting > 0 && ioctl(holder_, FIONREAD, &waiting) == 0)
            Sleep(1);
        }) {}
  ~FifoWriter() {
    // The tool has gone: with the test's own reader gone too, a write it left unread fails.
    stop_ = true;
    if (holder_ >= 0)
      close(holder_);
    feeder_.Join();
  }

 private:
  static int WritingEnd(const fs::path& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << "the FIFO's writing end";
    return fd;
  }
  int holder_ = -1;
  std::atomic<bool> stop_{false};
  Feeder feeder_;
};

// How the tool is handed the stream.
enum class Kind {
  kStandardInput,        // a pipe on standard input, named /dev/stdin
  kProcessSubstitution,  // bash's <(...): a pipe named /dev/fd/N
  kFifo,                 // a FIFO in the file system
  kWindowsNamedPipe,     // \\.\pipe\..., served by the launcher beside the Windows build
  // The same, ended as a server usually ends a pipe: flushed, then disconnected, which leaves
  // the reader without a writer in another way than a close.
  kWindowsNamedPipeDisconnected,
};

std::string KindName(const testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::kStandardInput:
      return "StandardInputPipe";
    case Kind::kProcessSubstitution:
      return "ProcessSubstitution";
    case Kind::kFifo:
      return "Fifo";
    case Kind::kWindowsNamedPipe:
      return "WindowsNamedPipe";
    case Kind::kWindowsNamedPipeDisconnected:
      return "WindowsNamedPipeDisconnected";
  }
  return "";
}

struct Outcome {
  std::string name;  // the source's name, as the tool was given it
  Result result;
};

class StreamSource : public ScratchTest, public testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    Kind kind = GetParam();
    if (UnderWine() && (kind == Kind::kStandardInput || kind == Kind::kProcessSubstitution)) {
      GTEST_SKIP() << "Wine opens files in its server, so /dev/stdin and /dev/fd/N would name "
                      "the server's descriptors, not the program's";
    }
    if (!UnderWine() &&
        (kind == Kind::kWindowsNamedPipe || kind == Kind::kWindowsNamedPipeDisconnected))
      GTEST_SKIP() << "a named pipe of Windows' own needs the Windows build";
    ScratchTest::SetUp();
  }

  // Only a stream that is not standard input leaves standard input for the answer.
  bool Confirmable() const { return GetParam() != Kind::kStandardInput; }

  // Runs the tool with the stream `bytes` as its source, followed by `rest` (src_pos, dest_file,
  // dst_pos and the length if any), with `answer` on standard input where the stream is not.
  // `data_limit` caps the memory the tool may take for its data, where that can be set.
  Outcome Run(const std::vector<std::string>& rest, const std::string& bytes,
              const std::string& answer, rlim_t data_limit = RLIM_INFINITY) {
    Outcome o;
    switch (GetParam()) {
      case Kind::kStandardInput: {
        // A pipe of the test's own, fed from a thread: the test keeps no reading end, so a tool
        // that goes without reading fails the writes instead of holding them up.
        o.name = "/dev/stdin";
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        ChildOptions options = Options(o.name, rest);
        options.data_limit = data_limit;
        options.stdin_fd = ends[0];
        Child child(options);
        close(ends[0]);
        Feeder writer(ends[1], bytes);
        o.result.status = child.Finish();
        writer.Join();
        o.result.out = child.out();
        o.result.err = child.err();
        break;
      }
      case Kind::kFifo: {
        o.name = "stream";
        fs::remove(Path(o.name));
        EXPECT_EQ(mkfifo(Path(o.name).c_str(), 0600), 0);
        FifoWriter writer(Path(o.name), bytes);
        ChildOptions options = Options(o.name, rest);
        options.data_limit = data_limit;
        o.result = RunTool(options, answer);
        break;
      }
      case Kind::kProcessSubstitution: {
        WriteFile(Path("stream.bytes"), bytes);
        WriteFile(Path("answer"), answer);
        std::string limit = data_limit == RLIM_INFINITY
                                ? ""
                                : "ulimit -d " + std::to_string(data_limit / 1024) + "; ";
        std::string command = "cd '" + dir_.string() + "' && bash -c '" + limit +
                              "exec \"$0\" <(cat stream.bytes) \"$@\"'" + Joined({ProgramPath()}) +
                              Joined(rest) + " <answer 2>err";
        FILE* shell = popen(command.c_str(), "r");
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, shell)) > 0)
          o.result.out.append(buffer, n);
        int status = pclose(shell);
        o.result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        o.result.err = ReadFile(Path("err"));
        // The name bash gave the pipe, as the tool shows it.
        std::smatch name;
        if (std::regex_search(o.result.out, name,
                              std::regex("^\\*> Buffering file (/dev/fd/\\d+) ")))
          o.name = name[1];
        fs::remove(Path("stream.bytes"));
        fs::remove(Path("answer"));
        fs::remove(Path("err"));
        break;
      }
      case Kind::kWindowsNamedPipe:
      case Kind::kWindowsNamedPipeDisconnected: {
        static int pipes = 0;
        o.name = "\\\\.\\pipe\\splicant-test-" + std::to_string(getpid()) + "-" +
                 std::to_string(++pipes);
        WriteFile(Path("stream.bytes"), bytes);
        setenv("SPLICANT_PIPE_NAME", o.name.c_str(), 1);
        setenv("SPLICANT_PIPE_BYTES", WindowsPath(Path("stream.bytes").string()).c_str(), 1);
        if (GetParam() == Kind::kWindowsNamedPipeDisconnected)
          setenv("SPLICANT_PIPE_DISCONNECT", "1", 1);
        ChildOptions options = OptionsIn(dir_.string(), {});
        options.raw_command_line = o.name;
        for (const std::string& a : rest)
          options.raw_command_line += " " + a;
        o.result = RunTool(options, answer);
        unsetenv("SPLICANT_PIPE_NAME");
        unsetenv("SPLICANT_PIPE_BYTES");
        unsetenv("SPLICANT_PIPE_DISCONNECT");
        fs::remove(Path("stream.bytes"));
        break;
      }
    }
    return o;
  }

 private:
  ChildOptions Options(const std::string& source, const std::vector<std::string>& rest) const {
    std::vector<std::string> args{source};
    args.insert(args.end(), rest.begin(), rest.end());
    return OptionsIn(dir_.string(), args);
  }
};

TEST_P(StreamSource, TakesTheRunFromTheStream) {
  // What follows the run starts with a yes: it must never be taken for the answer.
  const std::string stream = "abcPAYLOAD!y\nand the rest of the stream\n";
  const std::string target(32, '.');
  struct Case {
    const char* what;
    std::vector<std::string> rest;
    bool existing;  // into target.bin, else into a fresh new.bin
    int64_t dst_pos;
    std::string taken;
    std::string after;  // the destination afterwards, once confirmed
  };
  const Case cases[] = {
      {.what = "the whole stream",
       .rest = {"0", "new.bin", "0"},
       .existing = false,
       .dst_pos = 0,
       .taken = stream,
       .after = stream},
      {.what = "a run of it",
       .rest = {"3", "new.bin", "2", "8"},
       .existing = false,
       .dst_pos = 2,
       .taken = "PAYLOAD!",
       .after = std::string(2, '\0') + "PAYLOAD!"},
      {.what = "a run of it into an existing file",
       .rest = {"3", "target.bin", "10", "8"},
       .existing = true,
       .dst_pos = 16,
       .taken = "PAYLOAD!",
       .after = std::string(16, '.') + "PAYLOAD!" + std::string(8, '.')},
      {.what = "a length past its end: the rest of it",
       .rest = {"2", "new.bin", "4", "1000"},
       .existing = false,
       .dst_pos = 4,
       .taken = stream.substr(2),
       .after = std::string(4, '\0') + stream.substr(2)},
      {.what = "a position past its end: nothing",
       .rest = {"100", "new.bin", "0"},
       .existing = false,
       .dst_pos = 0,
       .taken = "",
       .after = ""},
      {.what = "a position past its end, into an existing file: nothing",
       .rest = {"100", "target.bin", "0"},
       .existing = true,
       .dst_pos = 0,
       .taken = "",
       .after = target},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Path("new.bin"));
    WriteFile(Path("target.bin"), target);
    Outcome o = Run(c.rest, stream, "y\n");
    std::string dest = c.existing ? "target.bin" : "new.bin";
    std::string want = Buffering(o.name, c.taken.size());
    if (c.existing) {
      want += Buffering(dest, target.size()) + Prompt(dest, c.taken.size(), c.dst_pos);
      want += Confirmable() ? Writing(c.after.size(), dest) : kAborted;
    } else {
      want += Writing(c.after.size(), dest);
    }
    EXPECT_EQ(o.result.out, want);
    EXPECT_EQ(o.result.err, "");
    EXPECT_EQ(o.result.status, 0);
    // A stream on standard input holds no answer: an existing destination stays as it was.
    EXPECT_EQ(ReadFile(Path(dest)), c.existing && !Confirmable() ? target : c.after);
  }
}

TEST_P(StreamSource, AStreamLargerThanTheMemoryItMayTakeArrivesWhole) {
  std::string stream(8 << 20, '\0');
  std::mt19937 random(7);
  for (char& b : stream)
    b = static_cast<char>(random());
  // Room for what the tool holds in memory (1 MiB of the stream), not for the stream itself.
  rlim_t limit = 4 << 20;
#if defined(__SANITIZE_ADDRESS__)
  limit = RLIM_INFINITY;  // the address sanitizer reserves far more than any limit leaves
#endif
  if (UnderWine())
    limit = RLIM_INFINITY;  // Wine itself needs more
  Outcome o = Run({"5", "new.bin", "0"}, stream, "", limit);
  EXPECT_EQ(o.result.out,
            Buffering(o.name, stream.size() - 5) + Writing(stream.size() - 5, "new.bin"));
  EXPECT_EQ(o.result.err, "");
  EXPECT_EQ(o.result.status, 0);
  EXPECT_TRUE(ReadFile(Path("new.bin")) == stream.substr(5)) << "the bytes differ";
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamSource,
                         testing::Values(Kind::kStandardInput, Kind::kProcessSubstitution,
                                         Kind::kFifo, Kind::kWindowsNamedPipe,
                                         Kind::kWindowsNamedPipeDisconnected),
                         KindName);

class Streams : public ScratchTest {
 protected:
  // A device's name as the program under test spells it.
  static std::string Device(const std::string& path) {
    return UnderWine() ? WindowsPath(path) : path;
  }
};

// Bound for a fresh destination, a stream too large for memory goes straight into the new file,
// which has no name until it is complete: no temporary file is made, and an interrupt leaves
// nothing behind.
TEST_F(Streams, AStreamGoesStraightIntoAFreshDestination) {
  if (UnderWine())
    GTEST_SKIP() << "Windows makes no file without a name; the stream goes to a temporary file";
  if (!SPLICANT_HAVE_O_TMPFILE)
    GTEST_SKIP() << "this build makes no file without a name";
  std::string stream(3 << 20, '\0');
  std::mt19937 random(11);
  for (char& b : stream)
    b = static_cast<char>(random());
  struct Case {
    std::vector<std::string> args;  // after the source
    std::string after;
  };
  const Case cases[] = {
      {.args = {"0", "new.bin", "0"}, .after = stream},
      {.args = {"10", "new.bin", "20"}, .after = std::string(32, '\0') + stream.substr(16)},
      {.args = {"0", "new.bin", "8", "180000"},
       .after = std::string(8, '\0') + stream.substr(0, 0x180000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    fs::remove(Path("new.bin"));
    std::vector<std::string> args = {"/dev/stdin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildOptions o = OptionsIn(dir_, args);
    o.environment = {{"TMPDIR", Path("missing").string()}};  // no temporary file can be made
    // No more than the run: what follows it would be left in a pipe nobody reads.
    size_t length = c.args.size() > 3 ? std::stoul(c.args[3], nullptr, 16) : stream.size();
    Result r = RunTool(o, stream.substr(0, length));
    size_t taken = c.after.size() - static_cast<size_t>(std::stoll(c.args[2], nullptr, 16));
    EXPECT_EQ(r.out, Buffering("/dev/stdin", taken) + Writing(c.after.size(), "new.bin"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(ReadFile(Path("new.bin")) == c.after) << "the bytes differ";
  }

  fs::remove(Path("new.bin"));
  Child child(OptionsIn(dir_, {"/dev/stdin", "0", "new.bin", "0"}));
  child.Send(stream);  // more than memory holds: it is in the new file now
  kill(child.pid(), SIGINT);
  EXPECT_EQ(child.Finish(), 128 + SIGINT);
  EXPECT_EQ(Tree(dir_), (std::map<std::string, std::string>{})) << "a file was left behind";
}

// A fresh destination that cannot take all of a stream's bytes fails as a write does, once the
// stream is read to its end: its size is told as ever, nothing is asked, and no file is left.
TEST_F(Streams, AFreshDestinationThatCannotTakeTheStreamFailsAsAWrite) {
  if (UnderWine())
    GTEST_SKIP() << "Windows makes no file without a name; the stream goes to a temporary file";
  if (!SPLICANT_HAVE_O_TMPFILE)
    GTEST_SKIP() << "this build makes no file without a name";
  const std::string stream = Pattern(3 << 20);
  struct Case {
    const char* what;
    bool full_file_system;  // else past the file-size limit
  };
  const Case cases[] = {{.what = "past the file-size limit", .full_file_system = false},
                        {.what = "on a full file system", .full_file_system = true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.full_file_system && geteuid() != 0) {
      std::cout << "skipped " << c.what << ": needs root to mount a tmpfs of the test's own\n";
      continue;
    }
    // Room for 2 of the stream's 3 MiB either way.
    std::optional<Tmpfs> small;
    if (c.full_file_system) {
      small.emplace(Path("small"), "size=2m");
      ASSERT_TRUE(small->mounted);
    }
    fs::create_directories(Path("small"));
    ChildOptions o = OptionsIn(dir_, {"/dev/stdin", "0", "small/new.bin", "0"});
    // No temporary file can be made: the bytes can only have gone into the fresh file.
    o.environment = {{"TMPDIR", Path("missing").string()}};
    if (!c.full_file_system)
      o.file_size_limit = 2 << 20;
    Result r = RunTool(o, stream);
    EXPECT_EQ(r.out, Buffering("/dev/stdin", stream.size()) + WriteError("small/new.bin"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::is_empty(Path("small"))) << "a file was left behind";
  }
}

TEST_F(Streams, CharacterDevicesGiveTheRunOfTheirLength) {
  const std::string target(32, '.');
  struct Case {
    std::string device;
    std::vector<std::string> rest;
    bool existing;
    int64_t dst_pos;
    size_t taken;
    std::string after;  // the destination afterwards; '?' stands for a byte of unknown value
  };
  const Case cases[] = {
      {.device = "/dev/zero",
       .rest = {"0", "new.bin", "0", "20"},
       .existing = false,
       .dst_pos = 0,
       .taken = 32,
       .after = std::string(32, '\0')},
      {.device = "/dev/zero",
       .rest = {"5", "target.bin", "10", "4"},
       .existing = true,
       .dst_pos = 16,
       .taken = 4,
       .after = std::string(16, '.') + std::string(4, '\0') + std::string(12, '.')},
      {.device = "/dev/urandom",
       .rest = {"0", "key.bin", "0", "20"},
       .existing = false,
       .dst_pos = 0,
       .taken = 32,
       .after = std::string(32, '?')},
      {.device = "/dev/urandom",
       .rest = {"0", "target.bin", "8", "10"},
       .existing = true,
       .dst_pos = 8,
       .taken = 16,
       .after = std::string(8, '.') + std::string(16, '?') + std::string(8, '.')},
      {.device = "/dev/null",
       .rest = {"0", "new.bin", "0"},
       .existing = false,
       .dst_pos = 0,
       .taken = 0,
       .after = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device + Joined(c.rest));
    fs::remove(Path("new.bin"));
    fs::remove(Path("key.bin"));
    WriteFile(Path("target.bin"), target);
    std::vector<std::string> args{Device(c.device)};
    args.insert(args.end(), c.rest.begin(), c.rest.end());
    Result r = RunTool(OptionsIn(dir_.string(), args), "y\n");
    const std::string& dest = c.rest[1];
    std::string want = Buffering(Device(c.device), c.taken);
    if (c.existing)
      want += Buffering(dest, target.size()) + Prompt(dest, c.taken, c.dst_pos);
    want += Writing(c.after.size(), dest);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::string got = ReadFile(Path(dest));
    ASSERT_EQ(got.size(), c.after.size());
    for (size_t i = 0; i < got.size(); ++i) {
      if (c.after[i] != '?') {
        EXPECT_EQ(got[i], c.after[i]) << "at " << i;
      }
    }
  }
}

TEST_F(Streams, TheScratchFileOfALargeStreamIsMadeInTmpdir) {
  if (UnderWine())
    GTEST_SKIP() << "Wine keeps its own server's sockets below TMPDIR; the Windows build takes "
                    "the user's temporary directory";
  SKIP_UNLESS_ROOT("mount a tmpfs of the test's own for TMPDIR");
  Tmpfs tmp(Path("tmp"), "size=16m");
  ASSERT_TRUE(tmp.mounted);
  std::string stream(6 << 20, '\0');
  std::mt19937 random(7);
  for (char& b : stream)
    b = static_cast<char>(random());
  // An existing destination: the stream is taken before the question, through the scratch file
  // past the MiB held in memory (a fresh one takes the stream straight). Standard input is the
  // stream, so the question finds no answer.
  WriteFile(Path("old.bin"), "old");
  setenv("TMPDIR", tmp.path.c_str(), 1);
  Child child(OptionsIn(dir_.string(), {"/dev/stdin", "0", "old.bin", "0"}));
  unsetenv("TMPDIR");
  // The scratch file is seen filling the tmpfs while the stream is still open.
  child.Send(stream.substr(0, 3 << 20));
  EXPECT_TRUE(WaitUntilHolding(tmp.path, 1 << 20)) << "no scratch file in TMPDIR";
  child.Send(stream.substr(3 << 20));
  EXPECT_EQ(child.Finish(), 0);
  EXPECT_EQ(child.out(), Buffering("/dev/stdin", stream.size()) + Buffering("old.bin", 3) +
                             Prompt("old.bin", stream.size(), 0) + kAborted);
  EXPECT_EQ(ReadFile(Path("old.bin")), "old");
  EXPECT_EQ(UsedBytes(tmp.path), 0) << "the scratch file stayed";
}

TEST_F(Streams, StopsAtTheRunsEndWithoutWaitingForTheWriterAndLeavesTheRest) {
  if (UnderWine())
    GTEST_SKIP() << "Wine opens files in its server, so /dev/stdin would name the server's input";
  Child child(OptionsIn(dir_.string(), {"/dev/stdin", "3", "new.bin", "0", "8"}));
  // The writer keeps its end open: the stream has not ended when the run has been read.
  child.Send("abcPAYLOAD!and what follows");
  ASSERT_TRUE(child.ReadUntil(Writing(8, "new.bin"))) << child.out();
  EXPECT_EQ(child.Finish(), 0);
  EXPECT_EQ(child.out(), Buffering("/dev/stdin", 8) + Writing(8, "new.bin"));
  EXPECT_EQ(ReadFile(Path("new.bin")), "PAYLOAD!");
  // Not a byte past the run was read: the rest is there for the next reader.
  std::string rest;
  char buffer[256];
  ssize_t n;
  while ((n = read(child.input_reader(), buffer, sizeof buffer)) > 0)
    rest.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(rest, "and what follows");
}

}  // namespace
