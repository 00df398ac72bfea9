/*
 * Runs the program under test as a child process under conditions a test chooses, and turns its
 * output into something a test can compare. The Child constructor prepares the descriptors and the
 * argument list, forks, and arranges the child's side between fork and execv. From then on the
 * test feeds input and waits for text, and Finish closes the input, drains both outputs and reaps
 * the process; RunTool does all this in one call. Output read while waiting and output drained at
 * the end collect in the same two strings. Separately, Screen replays bytes as a terminal would
 * lay them out, and the last functions undo line folding and drop preview paragraphs from error
 * text.
 */
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <locale.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#ifndef SPLICANT_BINARY
#error "SPLICANT_BINARY must name the binary under test"
#endif

namespace {

// The message is built from errno, so the tested call must be the last one made before this that
// can change it.
void Check(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

// Resetting the caller's variable to -1 makes a second call harmless and marks the descriptor as
// gone for the loops and tests that check for fd < 0.
void CloseIf(int& fd) {
  if (fd >= 0)
    close(fd);
  fd = -1;
}

// A variable set to the empty string counts as unset.
const char* Environment(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The program under test: this build's own binary, or a Windows build run by Wine.
const std::string& Program() {
  // Worked out on the first call and kept, so later changes to the environment have no effect.
  static const std::string program =
      Environment("SPLICANT_TEST_EXE") ? Environment("SPLICANT_TEST_EXE") : SPLICANT_BINARY;
  return program;
}

// The build may lie below a directory only root can enter (a home directory, say). A child that
// runs as another user gets a copy of the binary, under the same file name, that anyone can run.
std::string ProgramFor(uid_t uid) {
  if (uid == 0)
    return Program();
  // The copy is made once, on the first call for a user other than root, and shared by later calls
  // whatever their uid.
  static std::string copy = [] {
    char tmpl[] = "/tmp/splicant-bin-XXXXXX";
    Check(mkdtemp(tmpl) != nullptr, "mkdtemp");
    // mkdtemp makes the directory with mode 0700, which would keep the other user out.
    chmod(tmpl, 0755);
    std::filesystem::path binary(Program());
    std::filesystem::path to = std::filesystem::path(tmpl) / binary.filename();
    std::filesystem::copy_file(binary, to);
    chmod(to.c_str(), 0755);
    // The exit handler's lambda captures nothing, so the path must be static. Being constructed
    // before atexit is called, it is destroyed only after the handler has run. A forked child
    // leaves by execv or _exit, neither of which runs the handler, so it cannot remove the
    // directory under the test.
    static std::string dir = tmpl;
    atexit([] { std::filesystem::remove_all(dir); });
    return to.string();
  }();
  return copy;
}

// The size the tests' pseudo-terminals report: 24 rows of `columns`.
winsize TerminalSize(unsigned short columns) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  return size;
}

// A pseudo-terminal: [0] the test's side, [1] the child's. Raw, so that the bytes the tool
// writes arrive unchanged (no CR added before LF).
void RawTerminal(int ends[2], unsigned short columns) {
  winsize size = TerminalSize(columns);
  Check(openpty(&ends[0], &ends[1], nullptr, nullptr, &size) == 0, "openpty");
  termios t;
  tcgetattr(ends[1], &t);
  cfmakeraw(&t);
  tcsetattr(ends[1], TCSANOW, &t);
  // openpty takes no close-on-exec flag, so it is set afterwards. The child keeps just the copies
  // dup2 makes on 0 to 2, which do not inherit the flag.
  fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  fcntl(ends[1], F_SETFD, FD_CLOEXEC);
}

// The ends of a standard output or error: a raw pseudo-terminal `columns` wide, or a pipe.
void OutputEnds(int ends[2], bool terminal, unsigned short columns) {
  if (terminal) {
    RawTerminal(ends, columns);
  } else {
    Check(pipe2(ends, O_CLOEXEC) == 0, "pipe");
  }
}

// In the child: sets the soft and the hard limit of `resource` to `most`, or ends with `status`.
void LimitOrExit(int resource, rlim_t most, int status) {
  // With the hard limit lowered too, an unprivileged program cannot raise the soft one again.
  rlimit limit{most, most};
  if (setrlimit(resource, &limit) != 0)
    _exit(status);
}

}  // namespace

// Wine shows the root directory as drive Z:, so /tmp/a becomes Z:\tmp\a. A relative path is
// resolved against the test's working directory, not the child's.
std::string WindowsPath(const std::string& path) {
  std::string windows = "Z:";
  windows += std::filesystem::absolute(path).string();
  for (char& c : windows) {
    if (c == '/')
      c = '\\';
  }
  return windows;
}

ChildOptions OptionsIn(const std::string& dir, std::vector<std::string> args) {
  ChildOptions o;
  o.args = std::move(args);
  o.cwd = dir;
  return o;
}

bool UnderWine() {
  return Environment("SPLICANT_TEST_WINE") != nullptr;
}

std::string ProgramPath() {
  return Program();
}

std::string ProgramFileName() {
  return std::filesystem::path(Program()).filename().string();
}

Child::Child(const ChildOptions& options) {
  // This holds for the whole test process from here on: writing to a pipe without a reader returns
  // an error instead of ending the test run.
  signal(SIGPIPE, SIG_IGN);
  // With a standard descriptor of the test's own closed, a pipe below could take its number and
  // then be closed on exec; /dev/null keeps those numbers taken.
  for (int fd = 0; fd <= 2; ++fd) {
    // open returns the lowest free number, and the loop goes upwards, so the new descriptor lands
    // on exactly the number found closed.
    if (fcntl(fd, F_GETFD) == -1)
      open("/dev/null", O_RDWR);
  }
  int in[2] = {-1, -1};
  int out[2], err[2];
  if (options.stdin_fd < 0 && !options.stdin_on_terminal)
    Check(pipe2(in, O_CLOEXEC) == 0, "pipe");
  OutputEnds(err, options.stderr_on_terminal, options.columns);
  OutputEnds(out, options.stdout_on_terminal, options.columns);
  // With the read end gone before the fork, the program's first write to standard output finds no
  // reader. out[0] becomes -1, which Finish skips.
  if (options.stdout_closed)
    CloseIf(out[0]);

  std::vector<std::string> argv_storage;
  std::string command_line;  // for Windows: the whole text the program is started with
  if (UnderWine()) {
    argv_storage.push_back(Environment("SPLICANT_TEST_WINE"));
    if (options.raw_command_line.empty()) {
      argv_storage.push_back(ProgramFor(options.uid));
    } else {
      // A small launcher beside the program hands the text to the system unchanged; Wine itself
      // would quote each argument of its own command line by other rules.
      std::filesystem::path exe(ProgramFor(options.uid));
      argv_storage.push_back((exe.parent_path() / "launch_command_line.exe").string());
      command_line.append("\"").append(WindowsPath(exe.string())).append("\" ");
      command_line += options.raw_command_line;
    }
  } else {
    argv_storage.push_back(ProgramFor(options.uid));
  }
  if (options.raw_command_line.empty()) {
    argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
  }
  // The pointers refer into argv_storage, so they are gathered only after its last insertion;
  // growing it later would leave them dangling.
  std::vector<char*> argv;
  for (std::string& a : argv_storage)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  Check(pid_ >= 0, "fork");
  if (pid_ == 0) {
    // From here to execv the order matters: steps that need root come before the change of user,
    // and limits come after the setup they could disturb. The checked steps end the child with
    // statuses of their own, 120 to 127, which Finish returns like the program's. Standard input
    // on a terminal shares the one used for standard error and takes precedence over stdin_fd.
    dup2(options.stdin_on_terminal ? err[1] : options.stdin_fd >= 0 ? options.stdin_fd : in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (options.no_stdout)
      close(1);
    if (options.no_stdin)
      close(0);
    if (options.no_dev || options.no_proc) {
      // The mounts are made private in a namespace of the child's own before anything is mounted;
      // otherwise the empty tmpfs could spread to the system's /dev or /proc.
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          (options.no_dev && mount("none", "/dev", "tmpfs", 0, nullptr) != 0) ||
          (options.no_proc && mount("none", "/proc", "tmpfs", 0, nullptr) != 0)) {
        _exit(123);
      }
    }
    for (const auto& [name, value] : options.environment)
      setenv(name.c_str(), value.c_str(), 1);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
      _exit(120);
    if (options.file_size_limit != RLIM_INFINITY) {
      LimitOrExit(RLIMIT_FSIZE, options.file_size_limit, 121);
      // Without this, writing past the limit would kill the program; ignored, the signal gives way
      // to a failed write with EFBIG. An ignored signal stays ignored across execv.
      signal(SIGXFSZ, SIG_IGN);
    }
    if (options.uid != 0) {
      // Groups and gid go first, because after setuid the process no longer has the right to
      // change them.
      if (setgroups(0, nullptr) != 0 || setgid(options.uid) != 0 || setuid(options.uid) != 0) {
        _exit(122);
      }
    }
    if (UnderWine()) {
      setenv("WINEDEBUG", "-all", 1);
      setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
      // Each user has a Wine configuration of its own, prepared before the tests run:
      // wine-<uid> in SPLICANT_TEST_WINE_PREFIX_ROOT, or /tmp/splicant-wine-<uid>.
      const char* root = Environment("SPLICANT_TEST_WINE_PREFIX_ROOT");
      std::string prefix = root ? std::string(root) + "/wine-" : "/tmp/splicant-wine-";
      // getuid is asked after the change of user, so the prefix belongs to the user the program
      // will run as.
      prefix += std::to_string(getuid());
      setenv("WINEPREFIX", prefix.c_str(), 1);
      if (getuid() != 0)
        setenv("HOME", "/tmp", 1);
      if (!command_line.empty())
        setenv("SPLICANT_COMMAND_LINE", command_line.c_str(), 1);
    }
    if (options.data_limit != RLIM_INFINITY)
      LimitOrExit(RLIMIT_DATA, options.data_limit, 124);
    // The limit bounds the numbers new descriptors may get and closes none already open. Clearing
    // everything from 3 up makes the room predictable: with 0 to 2 open, a limit of 5 leaves
    // numbers 3 and 4.
    if (options.open_files_limit != RLIM_INFINITY) {
      for (int fd = 3; fd < 1024; ++fd)
        close(fd);
      LimitOrExit(RLIMIT_NOFILE, options.open_files_limit, 125);
    }
    if (options.stack_limit != RLIM_INFINITY)
      LimitOrExit(RLIMIT_STACK, options.stack_limit, 126);
    // The parent's ignored SIGPIPE would otherwise survive execv. Restoring it before the loop
    // lets a test still list SIGPIPE among the ignored signals.
    signal(SIGPIPE, SIG_DFL);
    for (int signal_number : options.ignored_signals)
      signal(signal_number, SIG_IGN);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (options.stdin_on_terminal) {
    // A duplicate of the terminal's test side, so that closing the input leaves err_fd_ open for
    // reading.
    input_writer_ = fcntl(err[0], F_DUPFD_CLOEXEC, 0);
  } else if (options.stdin_fd < 0) {
    // The read end stays open here as well, so Send does not fail with EPIPE when the child ends
    // without reading; the bytes wait in the pipe.
    input_reader_ = in[0];
    input_writer_ = in[1];
  }
  // While the test held these ends itself, its reads would never come to an end of file.
  CloseIf(out[1]);
  CloseIf(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Child::~Child() {
  // Finish sets pid_ to -1, so this kills and reaps only a child that was never finished.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  CloseIf(input_writer_);
  CloseIf(input_reader_);
  CloseIf(out_fd_);
  CloseIf(err_fd_);
}

bool Child::Running() const {
  if (pid_ <= 0)
    return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended child unreaped, so Finish can still collect its status. With WNOHANG,
  // si_pid stays 0 while the child runs.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return false;
  return info.si_pid == 0;
}

// Loops because a write may take only part of the bytes. It blocks while the pipe is full, and the
// child's output is not read meanwhile.
void Child::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(input_writer_, bytes.data() + done, bytes.size() - done);
    Check(n > 0, "write to child");
    done += static_cast<size_t>(n);
  }
}

void Child::CloseInput() {
  CloseIf(input_writer_);
}

// The tail is compared with the end of everything read so far, earlier calls included, so it
// returns at once if that already matches. Output arriving in the same read after the tail makes
// it wait on.
bool Child::ReadUntil(const std::string& tail, int seconds) {
  return ReadOnUntil(
      out_fd_, out_, [&](const std::string& got) { return got.ends_with(tail); }, seconds);
}

// Searching begins at offset `from`, which lets a caller pass over text it has already seen.
bool Child::ReadErrorUntil(const std::string& text, size_t from, int seconds) {
  return ReadOnUntil(
      err_fd_, err_,
      [&](const std::string& got) { return got.find(text, from) != std::string::npos; }, seconds);
}

bool Child::ReadOnUntil(int fd, std::string& got,
                        const std::function<bool(const std::string&)>& holds, int seconds) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (!holds(got)) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Time left is recomputed on each round. With 2 seconds allowed, a start at 10.9 s and now
    // 12.1 s, the elapsed time is 2000 - 800 = 1200 ms, leaving 800.
    int left_ms = seconds * 1000 - static_cast<int>((now.tv_sec - start.tv_sec) * 1000 +
                                                    (now.tv_nsec - start.tv_nsec) / 1000000);
    if (left_ms <= 0 || fd < 0)
      return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupting signal goes back to the top, where the deadline decides.
    if (poll(&p, 1, left_ms) <= 0)
      continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
      return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void Child::Resize(unsigned short columns) {
  winsize size = TerminalSize(columns);
  // Only the terminal on standard error is resized; if that is a pipe, the ioctl fails and this
  // throws.
  Check(ioctl(err_fd_, TIOCSWINSZ, &size) == 0, "TIOCSWINSZ");
}

int Child::Finish() {
  // Closing the input first lets a program that reads to the end of its input finish.
  CloseInput();
  // Drain both outputs together so that neither pipe can fill and stall the child.
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    // poll passes over an entry whose descriptor is -1, so one output can end before the other.
    // Thirty seconds without a sign from either ends the draining.
    if (poll(p, 2, 30000) <= 0)
      break;
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd_ : err_fd_;
      if (fd < 0 || p[i].revents == 0)
        continue;
      char buf[65536];
      ssize_t n = read(fd, buf, sizeof buf);
      // A pseudo-terminal whose other side has gone reads as EIO, not as an end of file.
      if (n <= 0) {
        CloseIf(fd);
      } else {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  // The number may be reused by the system once reaped, so neither the destructor nor Running may
  // touch it again.
  pid_ = -1;
  // Death by a signal is reported as a shell does: SIGKILL, 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Screen::NextRow() {
  if (++row_ == rows_.size())
    rows_.emplace_back();
  column_ = 0;
  at_edge_ = false;
}

// Replays bytes at the cursor kept from earlier calls. A character must arrive whole within one
// call, since decoding starts afresh for each; the bytes of a split one are counted in raw_.
void Screen::Write(const std::string& bytes) {
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8 == nullptr)
    throw std::runtime_error("no C.UTF-8 locale to read a terminal's bytes with");
  // uselocale affects this thread alone, so decoding and widths follow UTF-8 whatever locale the
  // test process has.
  locale_t before = uselocale(utf8);
  for (size_t i = 0; i < bytes.size();) {
    if (bytes[i] == '\r' || bytes[i] == '\n') {
      if (bytes[i] == '\n')
        NextRow();
      column_ = 0;
      at_edge_ = false;
      ++i;
      continue;
    }
    wchar_t c;
    mbstate_t state{};
    size_t n = mbrtowc(&c, bytes.data() + i, bytes.size() - i, &state);
    if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      ++raw_;
      ++i;
      continue;
    }
    std::string character = bytes.substr(i, n);
    i += n;
    int width = wcwidth(c);
    // Control characters such as ESC have no width: they are counted and take no cell.
    if (width < 0) {
      ++raw_;
      continue;
    }
    std::vector<std::string>& r = rows_[row_];
    if (width == 0) {
      // A combining mark joins the character before the cursor. After a wide character in cells 0
      // and 1, column_ is 2, cell 1 is empty, and the walk back reaches cell 0. At the edge the
      // cursor still stands on the last character.
      size_t on = at_edge_ ? column_ : column_ - 1;
      if (column_ > 0 || at_edge_) {
        while (on > 0 && r[on].empty())
          --on;
        r[on] += character;
      }
      continue;
    }
    // A wide character with one column left wraps too: at column 9 of 10, 9 + 2 exceeds 10 and the
    // last cell stays unused. Line feeds are not counted as wraps.
    if (at_edge_ || column_ + static_cast<size_t>(width) > columns_) {
      ++wraps_;
      NextRow();
    }
    // Looked up again because NextRow may have moved to another row and reallocated rows_, leaving
    // r dangling.
    std::vector<std::string>& cells = rows_[row_];
    if (cells.size() < column_ + static_cast<size_t>(width))
      cells.resize(column_ + static_cast<size_t>(width), " ");
    cells[column_] = character;
    // The second cell of a wide character is empty, not a space, so that joining the cells gives
    // the text back.
    if (width == 2)
      cells[column_ + 1].clear();
    // Filling the last column does not wrap yet. On 10 columns the tenth character leaves the
    // cursor at 9 with the flag set; an eleventh wraps, while a line feed moves down just once.
    if (column_ + static_cast<size_t>(width) == columns_) {
      column_ = columns_ - 1;
      at_edge_ = true;
    } else {
      column_ += static_cast<size_t>(width);
    }
  }
  // The earlier locale is put back first, because one still in use must not be freed.
  uselocale(before);
  freelocale(utf8);
}

// Rows are cropped, not reflowed, and cells cut off do not return on widening. A cursor beyond the
// new width moves to the last column, and the next character wraps. `columns` must be at least 1.
void Screen::Resize(size_t columns) {
  columns_ = columns;
  for (std::vector<std::string>& r : rows_) {
    if (r.size() > columns)
      r.resize(columns);
  }
  if (column_ >= columns) {
    column_ = columns - 1;
    at_edge_ = true;
  }
}

std::vector<std::string> Screen::Rows() const {
  std::vector<std::string> rows;
  for (const std::vector<std::string>& r : rows_) {
    std::string row;
    for (const std::string& cell : r)
      row += cell;
    // For a blank row find_last_not_of gives npos, and npos + 1 is 0, so the row becomes empty.
    rows.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
  }
  return rows;
}

// Turns each line break followed by two spaces into one space: "would\n  change\n" becomes "would
// change\n". Deeper indentation keeps its remaining spaces.
std::string Unfolded(const std::string& err) {
  std::string joined;
  for (size_t i = 0; i < err.size(); ++i) {
    if (err.compare(i, 3, "\n  ") == 0) {
      joined += ' ';
      i += 2;
    } else {
      joined += err[i];
    }
  }
  return joined;
}

Result RunTool(const ChildOptions& options, const std::string& input) {
  Child child(options);
  // With a descriptor supplied by the caller there is no pipe to write to, so `input` is ignored.
  if (!input.empty() && options.stdin_fd < 0)
    child.Send(input);
  int status = child.Finish();
  return {child.out(), child.err(), status};
}

// Drops a paragraph only if it starts with the tool's name and `dest` and also holds one of the
// preview's phrases; the rest is returned unchanged. `dest` must be spelled as the tool prints it.
std::string WithoutPreview(const std::string& err, const std::string& dest) {
  static const char* const kPreviewWords[] = {"would change", "would not change", "would grow",
                                              "stays partly written", "not compared"};
  const std::string head = "splicant: " + dest + ": ";
  // Each paragraph is a line and the rows indented under it (a folded line, the rows of bytes).
  std::string kept, paragraph;
  auto close = [&] {
    bool told = paragraph.rfind(head, 0) == 0;
    // Its rows joined again where a line was folded.
    const std::string joined = Unfolded(paragraph);
    // The phrases are sought in the joined text because a fold can fall inside one, as in "would\n
    // change".
    bool preview = false;
    for (const char* words : kPreviewWords)
      preview = preview || joined.find(words) != std::string::npos;
    if (!(told && preview))
      kept += paragraph;
    paragraph.clear();
  };
  for (size_t at = 0; at < err.size();) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    // An unindented line starts a new paragraph, so the one before it is settled first. On the
    // first line that one is empty and adds nothing.
    if (err.compare(at, 2, "  ") != 0)
      close();
    paragraph += err.substr(at, end - at);
    at = end;
  }
  // No further line follows to settle the last paragraph.
  close();
  return kept;
}
