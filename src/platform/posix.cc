// POSIX implementation of the platform layer. What POSIX itself lacks is used where the build
// found it (the SPLICANT_HAVE_* definitions, each the result of a look for the call itself): a
// file without a name and a rename that never replaces for fresh files, a copy inside the system,
// the holes of sparse files, locks of the open file, a look into a pipe, a flush of the data
// alone. Without them the plain POSIX way is taken: the bytes pass through the tool, holes are
// written as zeros, a fresh file stands under a passing name while it is written, and on a file
// system without hard links no fresh file can be named at all.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>
#if __has_include(<sys/sysmacros.h>)
#include <sys/sysmacros.h>  // major()
#endif
#if SPLICANT_HAVE_STATFS_TYPE
#include <sys/vfs.h>
#endif
#if SPLICANT_HAVE_TIOCGWINSZ || SPLICANT_HAVE_FIEMAP || SPLICANT_HAVE_CLONE_RANGE || \
    SPLICANT_HAVE_GETVERSION
#include <sys/ioctl.h>
#endif
#if SPLICANT_HAVE_FIEMAP
#include <linux/fiemap.h>
#endif
#if SPLICANT_HAVE_FIEMAP || SPLICANT_HAVE_CLONE_RANGE || SPLICANT_HAVE_GETVERSION
#include <linux/fs.h>
#endif
#if SPLICANT_HAVE_ATOMIC_WRITE
#include <sys/syscall.h>
#include <sys/uio.h>
#endif
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/platform.h"

#if SPLICANT_HAVE_O_TMPFILE
#include <sys/utsname.h>
#endif

namespace platform {

struct FileAccess {
  static int Fd(const File& file) { return static_cast<int>(file.handle_); }
  static auto& KnownOf(const File& file) { return file.known_; }
};

namespace {

// Room for a file name without its directory (NAME_MAX is 255 on Linux).
char module_name[256] = "splicant";

int Fd(const File& file) {
  return FileAccess::Fd(file);
}

// Retries a call that a signal interrupted before it did anything.
template <typename Call>
auto Retry(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

// Writes to a standard stream; a failed write loses the rest of the text.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = Retry([&] { return write(fd, data, size); });
    if (n <= 0)
      return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Reads the decimal digits at the start of `text` and what follows them up to `stop` (none when 0),
// dropping both from it; false where no digit stands there, the number is too large, or `stop`
// does not follow. The two numbers this file reads need nothing more, and formatted reading would
// bring a large part of the C library into the program.
bool TakeNumber(std::string_view& text, unsigned long& value, char stop) {
  size_t digits = 0;
  value = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    unsigned long digit = static_cast<unsigned long>(text[digits] - '0');
    if (value > (ULONG_MAX - digit) / 10)
      return false;
    value = value * 10 + digit;
  }
  if (digits == 0)
    return false;
  text.remove_prefix(digits);
  if (stop == 0)
    return true;
  if (text.empty() || text.front() != stop)
    return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

void PrepareProcess() {
  // A reader that went away must not end the sequence before the destination is written: a write
  // to standard output then just fails. A file-size limit likewise becomes a failed write that
  // the write-back can undo and report.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);

  // Started with a standard descriptor closed, the files the tool opens would take its number,
  // and the dialogue would be written into them, or the answer read from them. A pipe holds each
  // such place, with no /dev/null needed (a chroot or a sandbox may have none): standard input
  // gets a pipe whose writer is gone, so it reads as the end of input; an output gets one whose
  // reader is gone, so its text is lost.
  // One look at all three finds a closed one (POLLNVAL); only such a one is asked again on its
  // own, as some systems' poll says the same of a device it cannot watch.
  pollfd standard[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  const bool looked = poll(standard, 3, 0) >= 0;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (looked && (standard[fd].revents & POLLNVAL) == 0)
      continue;
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    int ends[2];
    if (pipe(ends) != 0)
      continue;  // the opens below still keep clear of the standard numbers
    int keep = fd == STDIN_FILENO ? ends[0] : ends[1];
    int drop = fd == STDIN_FILENO ? ends[1] : ends[0];
    // pipe() takes the lowest free numbers, so either end may already stand at `fd`.
    if (keep != fd) {
      dup2(keep, fd);  // closes `drop` first when that is what stood at `fd`
      close(keep);
    }
    if (drop != fd)
      close(drop);
  }
}

std::optional<std::string> WholeCommandLine() {
  return std::nullopt;
}

const char* ModuleName() {
  // Asked only for the unhandled-error report, so a run that needs none makes no call for it.
  static bool known = false;
  if (!known) {
    known = true;
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) {
      path[n] = '\0';
      const char* slash = strrchr(path, '/');
      const char* base = slash ? slash + 1 : path;
      strncpy(module_name, base, sizeof module_name - 1);
      module_name[sizeof module_name - 1] = '\0';
    }
  }
  return module_name;
}

bool StdoutIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

void WriteStdout(const char* data, size_t size) {
  WriteAll(STDOUT_FILENO, data, size);
}

bool StdinIsTerminal() {
  return isatty(STDIN_FILENO) == 1;
}

bool StderrIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

void WriteStderr(const char* data, size_t size) {
  WriteAll(STDERR_FILENO, data, size);
}

int StderrColumns() {
#if SPLICANT_HAVE_TIOCGWINSZ
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0)
    return size.ws_col;
#endif
  return 0;
}

double MonotonicSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void Sleep(int milliseconds) {
  timespec wait{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  nanosleep(&wait, nullptr);  // an interrupt ends it early, which is what the caller wants
}

int LastError() {
  return errno;
}

void ErrorText(int error, char* out, size_t room) {
  // strerror's text is the system's own; it is copied at once, before another call may reuse it.
  const char* text = strerror(error);
  size_t n = strlen(text);
  if (n >= room)
    n = room - 1;
  memcpy(out, text, n);
  out[n] = '\0';
}

bool IsFileTooLarge(int error) {
  return error == EFBIG;
}

bool IsNameTaken(int error) {
  return error == EEXIST;
}

int64_t FileSizeLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(INT64_MAX))
    return -1;
  return static_cast<int64_t>(limit.rlim_cur);
}

namespace {
bool WaitForStdin();
}  // namespace

int ReadStdinByte() {
  if (!WaitForStdin())
    return -1;
  unsigned char c;
  ssize_t n = Retry([&] { return read(STDIN_FILENO, &c, 1); });
  return n == 1 ? c : -1;
}

namespace {

enum class Peek { kByte, kEnd, kNotAPipe, kCannotLook };

// Looks at the next byte of a pipe without taking it: tee duplicates it into a pipe of our own.
// Without tee a pipe (or a socket) cannot be looked into, and cannot take a byte back either.
Peek PeekPipeByte(unsigned char& c) {
#if SPLICANT_HAVE_TEE
  int copy[2];
  if (pipe2(copy, O_CLOEXEC) != 0)
    return Peek::kNotAPipe;
  ssize_t n = Retry([&] { return tee(STDIN_FILENO, copy[1], 1, 0); });
  if (n == 1 && read(copy[0], &c, 1) != 1)
    n = -1;
  close(copy[0]);
  close(copy[1]);
  if (n == 1)
    return Peek::kByte;
  return n == 0 ? Peek::kEnd : Peek::kNotAPipe;
#else
  (void)c;
  struct stat st;
  if (fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
    return Peek::kCannotLook;
  return Peek::kNotAPipe;
#endif
}

}  // namespace

bool SkipStdinByte(int expected) {
  // Only a byte that is already there is looked at: a writer that keeps its end open must not
  // hold the sequence up after a line that ended with a lone CR.
  pollfd ready{STDIN_FILENO, POLLIN, 0};
  if (Retry([&] { return poll(&ready, 1, 0); }) != 1)
    return false;
  unsigned char next;
  switch (PeekPipeByte(next)) {
    case Peek::kEnd:
    case Peek::kCannotLook:  // the byte stays for whoever reads next
      return false;
    case Peek::kByte:
      if (next != expected)
        return false;
      break;
    case Peek::kNotAPipe:
      break;
  }
  unsigned char c;
  ssize_t n = Retry([&] { return read(STDIN_FILENO, &c, 1); });
  if (n != 1)
    return false;
  if (c == expected)
    return true;
  // Give the byte back where the input can be repositioned (a file); a terminal cannot.
  lseek(STDIN_FILENO, -1, SEEK_CUR);
  return false;
}

namespace {

// Every signal whose default action ends the process and that can be caught, but SIGPIPE and
// SIGXFSZ, which stay ignored so that they turn into failed calls. The real-time signals too.
constexpr int kInterrupts[] = {
    SIGALRM,   SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPROF, SIGVTALRM, SIGXCPU,
#if defined(SIGIO)
    SIGIO,
#endif
#if defined(SIGPOLL) && (!defined(SIGIO) || SIGPOLL != SIGIO)
    SIGPOLL,
#endif
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
#if defined(SIGLOST) && (!defined(SIGPWR) || SIGLOST != SIGPWR)
    SIGLOST,
#endif
#if defined(SIGEMT)
    SIGEMT,
#endif
};

// While a destination is written the interrupts are not caught by a handler but held back:
// blocked with one call, looked for among the pending signals between steps, and let through
// with one more once what was done is undone, so that the one that came then acts as it would
// have (its default action, SIGQUIT's core dump included). No handler runs, so no call is ever
// cut short by one either.
bool catching = false;
sigset_t before_catching;  // the mask to go back to
sigset_t watched;          // the interrupts held back here: not those blocked by whoever started us
sigset_t left_ignored;     // pending ones found ignored since the start (nohup): never interrupts
int caught_signal = 0;

// While the answer to the question is awaited with the interrupts held back, each is let through
// for the wait alone, to a handler that notes it, so that it ends the wait at once. The handlers
// are put in at the first wait and taken out again only when the interrupts are let through.
volatile sig_atomic_t noted_signal = 0;
bool noting = false;
sigset_t noted_by_handler;                    // the interrupts whose handler is ours now
struct sigaction replaced_action[NSIG] = {};  // what each of ours replaced

void Note(int signal_number) {
  if (noted_signal == 0)
    noted_signal = signal_number;
}

void NoteInterrupts() {
  struct sigaction note {};
  note.sa_handler = Note;
  note.sa_mask = watched;
  sigemptyset(&noted_by_handler);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&watched, signal_number) != 1)
      continue;
    struct sigaction& before = replaced_action[signal_number];
    if (sigaction(signal_number, &note, &before) != 0)
      continue;
    // One ignored by whoever started the tool (nohup) stays ignored, and is no interrupt.
    if (before.sa_handler == SIG_IGN) {
      sigaction(signal_number, &before, nullptr);
      continue;
    }
    sigaddset(&noted_by_handler, signal_number);
  }
  noting = true;
}

// Waits until standard input has something to read (or its end, or an error, which the read then
// meets). False, with the interrupt caught, where one ended the wait or had come before it.
bool WaitForStdin() {
  if (!catching)
    return true;
  if (Interrupted())
    return false;
  if (!noting)
    NoteInterrupts();
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(STDIN_FILENO, &readable);
    // The interrupts are let through only inside the wait, in one step with it: none can come
    // between a look and the wait and be missed.
    int ready = pselect(STDIN_FILENO + 1, &readable, nullptr, nullptr, nullptr, &before_catching);
    if (noted_signal != 0) {
      caught_signal = noted_signal;
      return false;
    }
    if (ready >= 0 || errno != EINTR)
      return true;
  }
}

}  // namespace

bool File::Close() {
  known_ = {};
  if (handle_ == kNone)
    return true;
  int fd = static_cast<int>(handle_);
  handle_ = kNone;
  // A file system that writes back at close (NFS) may be interrupted there, and then it is
  // unknown whether the data arrived; while a destination is written no interrupt can come
  // through, as they are held back. Linux releases the descriptor even on EINTR, so a close is
  // never retried, and EINTR counts as a failure.
  return close(fd) == 0;
}

void CatchInterrupts() {
  if (catching)
    return;
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (int signal_number : kInterrupts)
    sigaddset(&interrupts, signal_number);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
    sigaddset(&interrupts, signal_number);
#endif
  if (sigprocmask(SIG_BLOCK, &interrupts, &before_catching) != 0)
    return;  // not held back: each ends the process at once, as before anything was touched
  // One that was blocked already never came through before either and stays the starter's.
  sigemptyset(&watched);
  sigemptyset(&left_ignored);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&interrupts, signal_number) == 1 &&
        sigismember(&before_catching, signal_number) != 1)
      sigaddset(&watched, signal_number);
  }
  catching = true;
}

bool Interrupted() {
  if (caught_signal != 0 || !catching)
    return caught_signal != 0;
  sigset_t pending;
  if (sigpending(&pending) != 0)
    return false;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&pending, signal_number) != 1 || sigismember(&watched, signal_number) != 1 ||
        sigismember(&left_ignored, signal_number) == 1)
      continue;
    // Linux keeps a blocked signal pending even where it is ignored: one ignored by whoever
    // started the tool (nohup) is no interrupt, and goes without a trace once let through. The
    // disposition is asked only of a signal that came, and only once.
    struct sigaction action {};
    if (sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      sigaddset(&left_ignored, signal_number);
      continue;
    }
    caught_signal = signal_number;
    return true;
  }
  return false;
}

void ReleaseInterrupts() {
  if (!catching)
    return;
  catching = false;
  if (noting) {
    noting = false;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      if (sigismember(&noted_by_handler, signal_number) == 1)
        sigaction(signal_number, &replaced_action[signal_number], nullptr);
    }
  }
  // Whatever is pending acts now: an interrupt ends the process as it would have at once, an
  // ignored one goes.
  sigprocmask(SIG_SETMASK, &before_catching, nullptr);
  if (int signal_number = caught_signal) {
    // Still here: the signal was taken meanwhile by another way (a debugger). End as it would
    // have ended the tool, for the shell and the parent to see.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal_number, &fallback, nullptr);
    raise(signal_number);
  }
}

bool EntryExists(const std::string& name) {
  struct stat st;
  if (lstat(name.c_str(), &st) != 0)
    return false;
  return !S_ISDIR(st.st_mode);
}

bool IsDirectory(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// A file the tool opens never takes a standard descriptor's number, even if one was closed and
// could not be filled at the start.
File Opened(int fd) {
  if (fd >= 0 && fd <= STDERR_FILENO) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    fd = moved;
  }
  return File(fd);
}

// The directory a name's entry is in.
std::string DirectoryOf(const std::string& name) {
  size_t slash = name.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

// A stream: a pipe, a FIFO, a socket, a character device.
bool IsStreamMode(mode_t mode) {
  return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISSOCK(mode);
}

// One file, through whatever names: a device is the device itself, whichever node leads to it.
bool SameIdentity(const struct stat& a, const struct stat& b) {
  if ((S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) || (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode)))
    return a.st_rdev == b.st_rdev;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Looks at the open file, and remembers which file it is: that stays so while it is open.
bool Look(const File& file, struct stat& st) {
  if (fstat(Fd(file), &st) != 0)
    return false;
  auto& known = FileAccess::KnownOf(file);
  known.identity[0] = static_cast<uint64_t>(st.st_dev);
  known.identity[1] = static_cast<uint64_t>(st.st_ino);
  known.identity[2] = static_cast<uint64_t>(st.st_mode & S_IFMT);
  known.identity[3] = static_cast<uint64_t>(st.st_rdev);
  known.has_identity = true;
  return true;
}

// Which file the open file is: its device and inode, its kind and its device number are set in
// `st`, from memory where it was looked at before (every other field is then zero).
bool Identify(const File& file, struct stat& st) {
  const auto& known = FileAccess::KnownOf(file);
  if (!known.has_identity)
    return Look(file, st);
  st = {};
  st.st_dev = static_cast<dev_t>(known.identity[0]);
  st.st_ino = static_cast<ino_t>(known.identity[1]);
  st.st_mode = static_cast<mode_t>(known.identity[2]);
  st.st_rdev = static_cast<dev_t>(known.identity[3]);
  return true;
}

#if SPLICANT_HAVE_STATFS_TYPE
// The kind of file system the open file is on (statfs's f_type), asked once.
bool FileSystemType(const File& file, unsigned long& type) {
  auto& known = FileAccess::KnownOf(file);
  if (!known.has_file_system) {
    struct statfs fs;
    if (fstatfs(Fd(file), &fs) != 0)
      return false;
    known.file_system = static_cast<uint64_t>(static_cast<unsigned long>(fs.f_type));
    known.has_file_system = true;
  }
  type = static_cast<unsigned long>(known.file_system);
  return true;
}
#endif

// Kinds of file system, as statfs's f_type tells them.
constexpr unsigned long kExt = 0xef53UL;  // ext2, ext3, ext4
constexpr unsigned long kXfs = 0x58465342UL;
constexpr unsigned long kBtrfs = 0x9123683eUL;
constexpr unsigned long kTmpfs = 0x01021994UL;
constexpr unsigned long kOverlay = 0x794c7630UL;
constexpr unsigned long kFuse = 0x65735546UL;
constexpr unsigned long kNfs = 0x6969UL;
constexpr unsigned long kCifs = 0xff534d42UL;
constexpr unsigned long kSmb2 = 0xfe534d42UL;
constexpr unsigned long kSmb = 0x517bUL;
constexpr unsigned long kCeph = 0x00c36400UL;
constexpr unsigned long k9p = 0x01021997UL;
constexpr unsigned long kAfs = 0x5346414fUL;
constexpr unsigned long kKafs = 0x6b414653UL;
constexpr unsigned long kGpfs = 0x47504653UL;
constexpr unsigned long kLustre = 0x0bd00bd0UL;

// Whether the open file is on one of these kinds of file system; `unknown` where that cannot be
// told (the system has no way to say, or would not).
bool OnKindOf(const File& file, std::initializer_list<unsigned long> kinds, bool unknown) {
#if SPLICANT_HAVE_STATFS_TYPE
  unsigned long type = 0;
  if (!FileSystemType(file, type))
    return unknown;
  return std::find(kinds.begin(), kinds.end(), type) != kinds.end();
#else
  (void)file, (void)kinds;
  return unknown;
#endif
}

}  // namespace

File OpenExisting(const std::string& name) {
  return Opened(Retry([&] { return open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY); }));
}

bool Readable(const std::string& name) {
  // Asked, not opened: opening a FIFO for reading would wait for its writer.
  return access(name.c_str(), R_OK) == 0;
}

// --- Files of the tool's own: fresh destinations, kept bytes, a stream's bytes.

namespace {

// A passing name in `directory`, hidden, and recognisable as the tool's own
// (.splicant-XXXXXX.tmp), with six letters or digits that `state` draws anew each time.
std::string PassingName(const std::string& directory, uint64_t& state) {
  static constexpr char kDrawn[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string passing = directory;
  if (passing.back() != '/')
    passing += '/';
  passing += ".splicant-";
  for (int i = 0; i < 6; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    passing += kDrawn[(state >> 33) % (sizeof kDrawn - 1)];
  }
  passing += ".tmp";
  return passing;
}

// Where the draws of passing names start: another each time, in each process.
uint64_t FirstDraw() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(now.tv_sec) << 32 ^
         static_cast<uint64_t>(getpid()) << 12;
}

// A file system without hard links (FAT) refuses them with one of these.
bool LinksRefused(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS;
}

#if SPLICANT_HAVE_O_TMPFILE
// The name under /proc that leads to an open file, for linking it; any user may link through it.
void ProcPath(int fd, char (&path)[64]) {
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
}

// Whether a file made without a name can be given one later. Through /proc any user may link
// it; where /proc is not mounted, linkat takes the file itself (AT_EMPTY_PATH) from whoever
// opened it since Linux 6.10, and before only from a caller with CAP_DAC_READ_SEARCH, which is
// not looked for: such a caller gets a passing name instead.
bool CanLinkLater(int fd) {
  char path[64];
  ProcPath(fd, path);
  struct stat by_proc, held;
  if (stat(path, &by_proc) == 0 && fstat(fd, &held) == 0 && SameIdentity(by_proc, held))
    return true;
  struct utsname system;
  if (uname(&system) != 0)
    return false;
  std::string_view release = system.release;  // "6.10.0-1-amd64"
  unsigned long major = 0, minor = 0;
  return TakeNumber(release, major, '.') && TakeNumber(release, minor, 0) &&
         (major > 6 || (major == 6 && minor >= 10));
}
#endif

// A file of the tool's own in `directory` under a passing name (given in `passing`), created
// exclusively, so that no other file and no link is ever taken for the tool's own. Not open when
// none can be made, with errno saying why.
File CreatePassing(const std::string& directory, mode_t mode, std::string& passing) {
  uint64_t state = FirstDraw();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string drawn = PassingName(directory, state);
    int fd = Retry([&] {
      return open(drawn.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    });
    if (fd < 0 && errno == EEXIST)
      continue;
    if (fd < 0)
      break;
    File file = Opened(fd);
    if (file.IsOpen())
      passing = std::move(drawn);
    else
      unlink(drawn.c_str());
    return file;
  }
  return File();
}

enum class Unseen {
  // A fresh destination: made without a name only where one can be linked in later; else not
  // here (CreateFresh gives it a passing name, or its own).
  kToBeNamed,
  // Gone once closed: made without a name that it can never be given, else under a passing name
  // that goes at once (an open file stays until it is closed).
  kTemporary,
};

// The one way the tool makes a file nobody else sees, in `directory`: without a name where the
// system can (O_TMPFILE), else, for a temporary file, under a passing name that goes at once.
// Not open when none can be made, with errno saying why (of the last way tried).
File OpenUnseen(const std::string& directory, mode_t mode, Unseen how) {
#if SPLICANT_HAVE_O_TMPFILE
  // O_EXCL: a temporary file can never be given a name.
  const int excl = how == Unseen::kTemporary ? O_EXCL : 0;
  File unnamed = Opened(
      Retry([&] { return open(directory.c_str(), O_TMPFILE | excl | O_RDWR | O_CLOEXEC, mode); }));
  // Whether it can be linked in is known now, before anything is written: a file system may
  // make the file and refuse the link.
  if (unnamed.IsOpen() && (how == Unseen::kTemporary || CanLinkLater(Fd(unnamed))))
    return unnamed;
  if (unnamed.IsOpen())
    errno = EOPNOTSUPP;
  unnamed = File();
#endif
  if (how == Unseen::kToBeNamed)
    return File();
  std::string passing;
  File file = CreatePassing(directory, mode, passing);
  if (!file.IsOpen())
    return file;
  if (unlink(passing.c_str()) == 0)
    return file;
  const int error = errno;
  file.Close();
  errno = error;
  return File();
}

// How a file under a passing name can later get its name without replacing whatever may have
// taken that name meanwhile.
enum class Naming { kLink, kRename, kNone };

// Asked of the file system before anything is written, by trying each step on a second passing
// name: a link, which is then removed; else a rename that never replaces, which the file keeps
// (`passing` follows it).
Naming HowToName(std::string& passing) {
  const std::string directory = DirectoryOf(passing);
  uint64_t state = FirstDraw() ^ 0x9e3779b97f4a7c15u;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string probe = PassingName(directory, state);
    if (link(passing.c_str(), probe.c_str()) == 0) {
      unlink(probe.c_str());
      return Naming::kLink;
    }
    if (errno == EEXIST)
      continue;
    // Refused for another reason (no room for an entry, too many links), the link may still be
    // possible later; when it is not, Publish says why.
    if (!LinksRefused(errno))
      return Naming::kLink;
#if SPLICANT_HAVE_RENAMEAT2
    int renamed = renameat2(AT_FDCWD, passing.c_str(), AT_FDCWD, probe.c_str(), RENAME_NOREPLACE);
#elif SPLICANT_HAVE_RENAMEX_NP
    int renamed = renamex_np(passing.c_str(), probe.c_str(), RENAME_EXCL);
#else
    int renamed = -1;
    errno = ENOSYS;
#endif
    if (renamed == 0) {
      passing = std::move(probe);
      return Naming::kRename;
    }
    if (errno == EEXIST)
      continue;
    return Naming::kNone;
  }
  return Naming::kLink;
}

// Below, with the journal's other paths.
std::string JournalBeside(const std::string& path, bool fitted);

// How a fresh file beside `name` could get that name later (HowToName), asked on a file made for
// the question under the name of `name`'s journal, and removed again. A kill in between leaves
// what the next run's look for a journal removes (an empty journal of a file not made), where a
// passing name would stay for good. None where no file can be made there (a journal stands, or
// its name is too long): the question is then asked of the fresh file itself.
std::optional<Naming> HowToNameBeside(const std::string& name) {
  std::string probe = JournalBeside(name, false);
  if (probe.empty())
    return std::nullopt;
  File held = Opened(Retry([&] {
    return open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  }));
  if (!held.IsOpen())
    return std::nullopt;
  Naming how = HowToName(probe);
  // Only while the name still leads to it: a run that found it may have removed it, and made a
  // journal of its own there since.
  RemoveJournal(probe, held);
  return how;
}

}  // namespace

FreshFile CreateFresh(const std::string& name, bool unnamed_only, bool held) {
  FreshFile fresh;
  fresh.name = name;
  const std::string directory = DirectoryOf(name);
  // Either way the mode is the one an ordinary create would give (0666 less the umask).
  fresh.file = OpenUnseen(directory, 0666, Unseen::kToBeNamed);
  if (fresh.file.IsOpen() || unnamed_only)
    return fresh;
  const std::optional<Naming> how = HowToNameBeside(name);
  if (how != Naming::kNone) {
    fresh.file = CreatePassing(directory, 0666, fresh.passing);
    if (!fresh.file.IsOpen() || how.has_value() || HowToName(fresh.passing) != Naming::kNone)
      return fresh;
    fresh.file = File();  // closed before its name goes: a FUSE driver would keep it otherwise
    unlink(fresh.passing.c_str());
    fresh.passing.clear();
  }
  // No step can give it the name later (exFAT, FAT through their FUSE drivers): it is written
  // under the name itself, which it takes now only where nothing has it.
  fresh.under_name = true;
  if (!held && !MakeUnderName(fresh))
    fresh.under_name = false;
  return fresh;
}

bool MakeUnderName(FreshFile& fresh) {
  fresh.file = Opened(Retry([&] {
    return open(fresh.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  }));
  return fresh.file.IsOpen();
}

bool Publish(FreshFile& fresh) {
  const char* name = fresh.name.c_str();
  if (fresh.under_name) {
    // Named from the start; unless another file has taken the name from it meanwhile.
    if (NameLeadsTo(fresh.name, fresh.file))
      return true;
    errno = EEXIST;
    return false;
  }
  if (fresh.passing.empty()) {
#if SPLICANT_HAVE_O_TMPFILE
    // linkat never replaces an existing entry. Through /proc first, which any user may do; the
    // file itself second (see CanLinkLater).
    int fd = Fd(fresh.file);
    char path[64];
    ProcPath(fd, path);
    if (linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0)
      return true;
    if (errno == EEXIST)
      return false;
    return linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0;
#else
    return false;
#endif
  }
  const char* passing = fresh.passing.c_str();
  // A second name first, which fails where the name is taken, then the passing one goes. Should
  // it stay (the removal refused), the file is still complete under its name.
  if (link(passing, name) == 0) {
    unlink(passing);
    fresh.passing.clear();
    return true;
  }
  // A file system without hard links: a rename that fails where the name is taken (CreateFresh
  // found that it has one).
  if (!LinksRefused(errno))
    return false;
#if SPLICANT_HAVE_RENAMEAT2
  if (renameat2(AT_FDCWD, passing, AT_FDCWD, name, RENAME_NOREPLACE) != 0)
    return false;
#elif SPLICANT_HAVE_RENAMEX_NP
  if (renamex_np(passing, name, RENAME_EXCL) != 0)
    return false;
#else
  return false;
#endif
  fresh.passing.clear();
  return true;
}

bool Discard(FreshFile& fresh) {
  if (fresh.under_name) {
    // Removed only while the name still leads to the tool's own file, and once it is closed,
    // where a FUSE driver would otherwise keep it under a name of its own.
    fresh.under_name = false;
    if (!fresh.file.IsOpen() || !NameLeadsTo(fresh.name, fresh.file))
      return true;
    fresh.file.Close();
    return unlink(fresh.name.c_str()) == 0 || errno == ENOENT;
  }
  // The passing name is the tool's own; the name the user gave is never removed, whatever
  // stands there by now. A file without a name goes when it is closed. Closed before its name
  // goes, for the FUSE drivers' sake, as above.
  fresh.file.Close();
  bool removed = fresh.passing.empty() || unlink(fresh.passing.c_str()) == 0;
  fresh.passing.clear();
  return removed;
}

bool NameLeadsTo(const std::string& name, const File& file) {
  struct stat by_name, held;
  return stat(name.c_str(), &by_name) == 0 && Identify(file, held) && SameIdentity(by_name, held);
}

namespace {

// A file system without locks (some network and FUSE ones) refuses them with one of these; that
// is no reason to refuse the splice.
bool LocksUnsupported(int error) {
  return error == ENOLCK || error == EINVAL || error == EOPNOTSUPP || error == ENOTSUP;
}

enum class Taken { kYes, kBusy, kUnsupported, kFailed };

Taken Result(int result, bool busy) {
  if (result == 0)
    return Taken::kYes;
  if (busy)
    return Taken::kBusy;
  return LocksUnsupported(errno) ? Taken::kUnsupported : Taken::kFailed;
}

// A write lock of the whole file, every offset from 0 up however far it grows, of the kind
// fcntl takes (a record lock), or its removal.
Taken RecordLock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
#if SPLICANT_HAVE_OFD_LOCKS
  // Of the open file itself, not of the process: released with this descriptor only.
  int result = Retry([&] { return fcntl(fd, F_OFD_SETLK, &lock); });
#else
  // Of the process: any close of the same file, through whatever descriptor, releases it. The
  // write-back closes one such descriptor of its own, the deferred check's, once the run is
  // written; the record lock then covers the copy, and the flock lock the rest, to the end.
  int result = Retry([&] { return fcntl(fd, F_SETLK, &lock); });
#endif
  return Result(result, result != 0 && (errno == EAGAIN || errno == EACCES));
}

Taken FlockLock(int fd) {
  int result = Retry([&] { return flock(fd, LOCK_EX | LOCK_NB); });
  return Result(result, result != 0 && errno == EWOULDBLOCK);
}

Lock AsLock(Taken taken) {
  switch (taken) {
    case Taken::kYes:
    case Taken::kUnsupported:
      return Lock::kTaken;
    case Taken::kBusy:
      return Lock::kBusy;
    case Taken::kFailed:
      break;
  }
  return Lock::kFailed;
}

}  // namespace

Lock TryLockForWriting(const File& file) {
  bool no_locks = false;
  return TryLockForWriting(file, no_locks);
}

Lock TryLockForWriting(const File& file, bool& no_locks) {
  no_locks = false;
  // Other programs lock a file in one of two ways that, on a local file system, know nothing of
  // each other: a record lock (fcntl: databases, virtual machines, most libraries) or an flock
  // lock (flock(1) and the scripts that use it). Both are taken, so that both kinds of holder
  // are waited for; the record lock first.
  int fd = Fd(file);
  Taken record = RecordLock(fd, F_WRLCK);
  if (record == Taken::kBusy || record == Taken::kFailed)
    return AsLock(record);
  Taken whole = FlockLock(fd);
  no_locks = record == Taken::kUnsupported && whole == Taken::kUnsupported;
  if (whole != Taken::kBusy || record != Taken::kYes)
    return AsLock(whole);
  // flock refused beside a record lock of our own. Where flock is made of record locks (NFS
  // servers hold it as one; other systems keep both kinds in one list), the refusal may be our
  // own record lock's doing. Without it, a refusal is another program's flock: busy. Granted,
  // the record lock is asked for again: granted beside it, both are held (a holder of the flock
  // went meanwhile); refused, the two kinds are one here, and the flock lock, which every record
  // lock then meets, stands for both. That would be wrong only if another program's flock went
  // and another's record lock came in the instant between, and then only until that one goes.
  RecordLock(fd, F_UNLCK);
  whole = FlockLock(fd);
  if (whole != Taken::kYes)
    return AsLock(whole);
  RecordLock(fd, F_WRLCK);
  return Lock::kTaken;
}

bool FileSize(const File& file, int64_t& size) {
  struct stat st;
  if (!Look(file, st))
    return false;
  if (S_ISREG(st.st_mode)) {
    size = st.st_size;
    return true;
  }
  // A block device (a disk image written straight to a drive) reports its size only by seeking;
  // a character device has none.
  off_t end = S_ISBLK(st.st_mode) ? lseek(Fd(file), 0, SEEK_END) : 0;
  size = end < 0 ? 0 : end;
  return true;
}

bool DeviceSize(const File& file, int64_t& size) {
  struct stat st;
  if (!Identify(file, st) || !S_ISBLK(st.st_mode))
    return false;
  off_t end = lseek(Fd(file), 0, SEEK_END);
  if (end < 0)
    return false;
  size = end;
  return true;
}

bool Examine(const File& file, FileFacts& facts) {
  struct stat st;
  if (!Look(file, st))
    return false;
  facts = FileFacts{};
  facts.device = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
  facts.stream = IsStreamMode(st.st_mode);
  if (S_ISREG(st.st_mode)) {
    facts.size = st.st_size;
  } else if (S_ISBLK(st.st_mode)) {
    off_t end = lseek(Fd(file), 0, SEEK_END);
    if (end >= 0)
      facts.size = facts.device_size = end;
  }
  return true;
}

File Duplicate(const File& file) {
  return File(fcntl(Fd(file), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

bool CloseMayReport(const File& file) {
  // File systems whose files have no flush of their own at close, so that a close returns only
  // what the descriptor's release can: nothing of the data. Any other may say more there.
  return !OnKindOf(file, {kExt, kXfs, kBtrfs, kTmpfs}, false);
}

bool SetFileSize(const File& file, int64_t size) {
  return Retry([&] { return ftruncate(Fd(file), size); }) == 0;
}

bool IsDevice(const File& file) {
  struct stat st;
  return Identify(file, st) && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode));
}

bool WritesWithinAPageWhole() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

bool SyncToDevice(const File& file) {
#if SPLICANT_HAVE_F_FULLFSYNC
  // fsync hands the data to the drive, which may still hold it in its cache; this asks the drive
  // to write it out. Refused where that cannot be asked (a network file system, a device), it
  // falls back to fsync.
  if (fcntl(Fd(file), F_FULLFSYNC) == 0)
    return true;
#endif
#if SPLICANT_HAVE_FDATASYNC
  int result = Retry([&] { return fdatasync(Fd(file)); });
#else
  int result = Retry([&] { return fsync(Fd(file)); });
#endif
  // A device that keeps nothing back (/dev/null, a terminal) cannot be synchronised.
  return result == 0 || errno == EINVAL || errno == EROFS;
}

namespace {

// A file system that can show one file under two identities: one stacked on others (an overlay,
// FUSE), or one reached over a network, whose server may hand out what it likes.
bool MayShowFilesTwice(const File& file) {
  // Without a way to tell, no file system is taken at its word.
  return OnKindOf(
      file, {kOverlay, kFuse, kNfs, kCifs, kSmb2, kSmb, kCeph, k9p, kAfs, kKafs, kGpfs, kLustre},
      true);
}

}  // namespace

Relation Relate(const File& a, const File& b) {
  struct stat sa, sb;
  if (!Identify(a, sa) || !Identify(b, sb))
    return Relation::kMaybeSame;
  if (SameIdentity(sa, sb))
    return Relation::kSame;
  if (S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode)) {
    // A whole disk and its partitions are nodes of one driver: only different drivers are
    // surely apart.
    // Unsigned, as the macro takes it everywhere: dev_t is signed on some systems.
    auto driver = [](dev_t device) {
      return major(static_cast<std::make_unsigned_t<dev_t>>(device));
    };
    return driver(sa.st_rdev) == driver(sb.st_rdev) ? Relation::kMaybeSame : Relation::kDistinct;
  }
  if (S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) &&
      (MayShowFilesTwice(a) || MayShowFilesTwice(b))) {
    return Relation::kMaybeSame;
  }
  return Relation::kDistinct;
}

namespace {

bool MisplacesGoingBack(const File& file);

// A descriptor of an open of its own of the file that `file` has open, with `flags`; -1 where
// none can be had.
int OwnOpen(const File& file, int flags) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", Fd(file));
  return Retry([&] { return open(path, flags | O_CLOEXEC | O_NOCTTY); });
}

// One access through an open of its own: what `access` returned, or -1 where the open or its
// close failed (a FUSE driver may report a failed write at the close).
template <typename Access>
int64_t ThroughOwnOpen(const File& file, int flags, Access access) {
  int fd = OwnOpen(file, flags);
  if (fd < 0)
    return access(Fd(file));  // none to be had (no /proc, no descriptor left): the file's own
  int64_t n = access(fd);
  int error = errno;
  if (close(fd) != 0 && n >= 0)
    return -1;
  errno = error;
  return n;
}

}  // namespace

int64_t ReadAt(const File& file, void* buffer, size_t size, int64_t offset) {
  auto read_at = [&](int fd) -> int64_t {
    return Retry([&] { return pread(fd, buffer, size, offset); });
  };
  return MisplacesGoingBack(file) ? ThroughOwnOpen(file, O_RDONLY, read_at) : read_at(Fd(file));
}

int64_t WriteAt(const File& file, const void* buffer, size_t size, int64_t offset) {
  auto write_at = [&](int fd) -> int64_t {
    return Retry([&] { return pwrite(fd, buffer, size, offset); });
  };
  if (!MisplacesGoingBack(file))
    return write_at(Fd(file));
  // A write that does not go back below the last one through the file's own descriptor lands
  // where it is meant to there, and goes there: a file grown by writes through opens of their own
  // loses what they wrote once another file on the mount grows (fusefat gave such a file the
  // other's blocks, and only its first 68 KiB stayed). Reads, and writes that go back, take an
  // open of their own.
  auto& known = FileAccess::KnownOf(file);
  if (offset < known.own_end)
    return ThroughOwnOpen(file, O_WRONLY, write_at);
  // A write past the end leaves no gap there: fusefat refuses one where the end is not on a
  // cluster's edge (a journal's table past its kept bytes), and fills one with whatever its
  // clusters held. The gap is written as zeros first.
  struct stat st;
  if (offset > known.own_end && fstat(Fd(file), &st) == 0 && st.st_size < offset) {
    static const char kZeros[64 << 10] = {};
    for (int64_t at = std::max<int64_t>(st.st_size, known.own_end); at < offset;) {
      const size_t step = static_cast<size_t>(std::min<int64_t>(sizeof kZeros, offset - at));
      const int64_t n = Retry([&] { return pwrite(Fd(file), kZeros, step, at); });
      if (n <= 0)
        return -1;
      at += n;
      known.own_end = at;
    }
  }
  int64_t n = write_at(Fd(file));
  if (n > 0)
    known.own_end = offset + n;
  return n;
}

int64_t CopyInSystem(const File& from, int64_t from_offset, const File& to, int64_t to_offset,
                     int64_t size) {
  // Declined, so that every step goes through ReadAt and WriteAt.
  if (MisplacesGoingBack(from) || MisplacesGoingBack(to))
    return 0;
#if SPLICANT_HAVE_COPY_FILE_RANGE
  off_t in = from_offset;
  off_t out = to_offset;
  ssize_t n = Retry(
      [&] { return copy_file_range(Fd(from), &in, Fd(to), &out, static_cast<size_t>(size), 0); });
  return n < 0 ? -1 : n;
#else
  (void)from, (void)from_offset, (void)to, (void)to_offset, (void)size;
  return -1;
#endif
}

namespace {

// True where the system's copy never hands the destination the source's blocks: it writes the
// bytes into the blocks the file holds, as a write does. Known of a few file systems only; any
// other may share blocks (xfs, btrfs, or one stacked on them).
bool SystemCopyWritesInPlace(const File& file) {
  return OnKindOf(file, {kExt, kTmpfs}, false);
}

// Where the system's copy shares no blocks and no server copies, so that only speed chooses, and
// it is the slower into a hole: on ext4, over blocks the file holds it took 0.87 to 0.97 of the
// time of 1 MiB reads and writes (512 MiB in place), into a new file's hole 1.0 to 1.12 times
// theirs. On tmpfs it was the quicker both ways.
bool SystemCopySlowerIntoHoles(const File& file) {
  return OnKindOf(file, {kExt}, false);
}

// A step shorter than this is one call either way: the system copies it without being asked
// where the file's blocks lie.
constexpr int64_t kHolesAskedFrom = int64_t{1} << 20;

}  // namespace

int64_t SystemCopySpan(const File& to, int64_t offset, int64_t size, bool& may) {
  may = true;
  const bool in_place = SystemCopyWritesInPlace(to);
  const bool slow_into_holes = size >= kHolesAskedFrom && SystemCopySlowerIntoHoles(to);
  if (in_place && !slow_into_holes)
    return size;
#if SPLICANT_HAVE_FIEMAP
  // The first extent the file holds in the range, preallocated (unwritten) and delayed ones too.
  alignas(
      struct fiemap) unsigned char room[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
  auto* query = reinterpret_cast<struct fiemap*>(room);
  query->fm_start = static_cast<uint64_t>(offset);
  query->fm_length = static_cast<uint64_t>(size);
  query->fm_extent_count = 1;
  if (ioctl(Fd(to), FS_IOC_FIEMAP, query) == 0) {
    // A hole, or past the end: sharing frees nothing there, and only speed chooses.
    may = !slow_into_holes;
    if (query->fm_mapped_extents == 0)
      return size;
    const struct fiemap_extent& e = query->fm_extents[0];
    int64_t start = static_cast<int64_t>(e.fe_logical);
    int64_t end = start + static_cast<int64_t>(e.fe_length);
    if (start > offset)
      return std::min(start - offset, size);  // a hole up to the extent
    // Blocks shared with another file already: a write there needs new space, a shared copy
    // none, and nothing is freed either way.
    may = in_place || (e.fe_flags & FIEMAP_EXTENT_SHARED) != 0;
    return std::clamp<int64_t>(end - offset, 1, size);
  }
#endif
  if (in_place)
    return size;
  // Where the system cannot say which blocks the file holds, only a file that holds none at all
  // is surely safe to share into.
  (void)offset;
  struct stat st;
  may = fstat(Fd(to), &st) == 0 && st.st_blocks == 0;
  return size;
}

bool MarkSparseLike(const File&, const File&) {
  // A file here holds holes wherever nothing is written; there is nothing to ask for.
  return true;
}

int64_t NextData(const File& file, int64_t offset) {
#if SPLICANT_HAVE_SEEK_DATA
  off_t data = lseek(Fd(file), offset, SEEK_DATA);
  if (data >= 0)
    return data;
  // ENXIO: no data from here to the end. Anything else: this file system cannot tell.
  return errno == ENXIO ? -1 : offset;
#else
  (void)file;
  return offset;
#endif
}

bool WritesShowAsData(const File& file) {
#if SPLICANT_HAVE_SEEK_DATA
  // Each of these counts a written page as data while it is still waiting for its blocks.
  return OnKindOf(file, {kExt, kXfs, kBtrfs, kTmpfs}, false);
#else
  (void)file;
  return false;
#endif
}

int64_t NextHole(const File& file, int64_t offset) {
#if SPLICANT_HAVE_SEEK_DATA
  off_t hole = lseek(Fd(file), offset, SEEK_HOLE);
  return hole >= 0 ? hole : INT64_MAX;
#else
  (void)file, (void)offset;
  return INT64_MAX;
#endif
}

// --- Keeping the bytes a run replaces.

namespace {

// One mount of the process's mount table: which file system (its device numbers), the directory
// of it that is mounted, where, and of which type.
struct Mount {
  unsigned long major = 0, minor = 0;
  std::string root, point, type;
};

// A path as the mount table spells it: a space, a tab, a newline and a backslash as three octal
// digits after a backslash.
std::string Unescaped(std::string_view field) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string path;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      path += field[i];
    }
  }
  return path;
}

// The mounts of the file system with the device numbers of `device`, from the mount table of
// Linux (/proc/self/mountinfo); none where there is no such table.
std::vector<Mount> MountsOf(dev_t device) {
  std::vector<Mount> mounts;
  int fd = Retry([] { return open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC); });
  if (fd < 0)
    return mounts;
  // Read straight into the string, not through a buffer on the stack: the write-back asks under
  // small stack limits (ulimit -s) too.
  std::string table;
  constexpr size_t kChunk = 8192;
  for (ssize_t n = 1; n > 0;) {
    const size_t had = table.size();
    table.resize(had + kChunk);
    n = Retry([&] { return read(fd, table.data() + had, kChunk); });
    table.resize(had + static_cast<size_t>(n > 0 ? n : 0));
  }
  close(fd);
  // Unsigned long, as the table is read: some systems give a device's numbers as int.
  const auto wanted_major =
      static_cast<unsigned long>(major(static_cast<std::make_unsigned_t<dev_t>>(device)));
  const auto wanted_minor =
      static_cast<unsigned long>(minor(static_cast<std::make_unsigned_t<dev_t>>(device)));
  // A line: id, parent id, major:minor, root, mount point, options, optional fields, "-", type,
  // source, options of the file system.
  for (size_t at = 0; at < table.size();) {
    size_t end = table.find('\n', at);
    if (end == std::string::npos)
      end = table.size();
    std::string_view line(table.data() + at, end - at);
    at = end + 1;
    std::vector<std::string_view> fields;
    for (size_t f = 0; f < line.size();) {
      size_t space = line.find(' ', f);
      if (space == std::string_view::npos)
        space = line.size();
      fields.push_back(line.substr(f, space - f));
      f = space + 1;
    }
    if (fields.size() < 7)
      continue;
    Mount mount;
    std::string_view numbers = fields[2];  // "8:1"
    if (!TakeNumber(numbers, mount.major, ':') || !TakeNumber(numbers, mount.minor, 0) ||
        !numbers.empty() || mount.major != wanted_major || mount.minor != wanted_minor)
      continue;
    mount.root = Unescaped(fields[3]);
    mount.point = Unescaped(fields[4]);
    for (size_t f = 6; f + 1 < fields.size(); ++f) {
      if (fields[f] == "-") {
        mount.type = fields[f + 1];
        break;
      }
    }
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

// fusefat places a read or write on an open file at an offset below where the previous access on
// that same open file ended, within one cluster, mirrored: at the cluster's start plus the distance
// it went back. A second open of the file starts afresh. The tool goes back on one open file (the
// preview's and the keeping's reads before the run is written there, a run inside one file, an
// undo), so there each access takes an open of its own, through /proc. Only where the locks taken
// are the open file's own: closing another descriptor of the file would end a lock of the process.
bool MisplacesGoingBack(const File& file) {
#if SPLICANT_HAVE_OFD_LOCKS && SPLICANT_HAVE_STATFS_TYPE
  auto& known = FileAccess::KnownOf(file);
  if (!known.has_misplaces) {
    known.has_misplaces = true;
    struct stat st;
    if (OnKindOf(file, {kFuse}, false) && Identify(file, st)) {
      for (const Mount& mount : MountsOf(st.st_dev))
        known.misplaces_going_back = known.misplaces_going_back || mount.type == "fuse.fusefat";
    }
  }
  return known.misplaces_going_back;
#else
  (void)file;
  return false;
#endif
}

// The part of `path` below the directory `prefix` ("" for the directory itself, else starting
// with '/'); false when `path` is not below it.
bool Below(const std::string& path, const std::string& prefix, std::string& rest) {
  if (prefix == "/") {
    rest = path == "/" ? "" : path;
    return path.front() == '/';
  }
  if (path.compare(0, prefix.size(), prefix) != 0 ||
      (path.size() > prefix.size() && path[prefix.size()] != '/'))
    return false;
  rest = path.substr(prefix.size());
  return true;
}

// Where the open file `fd` stands: the path, every link resolved, that leads to it now, from the
// file itself where the system tells it (/proc/self/fd), else from the name it was opened by.
// Empty when neither leads to it.
std::string WhereItStands(int fd, const struct stat& held, const std::string& name) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // On the heap: a write-back under a small stack limit (ulimit -s) calls this.
  std::string path(PATH_MAX + 1, '\0');
  std::string where;
  ssize_t n = readlink(link, path.data(), path.size() - 1);
  if (n > 0 && path[0] == '/') {
    where.assign(path.data(), static_cast<size_t>(n));
  } else if (realpath(name.c_str(), path.data()) != nullptr) {
    where = path.c_str();
  }
  struct stat there;
  if (where.empty() || stat(where.c_str(), &there) != 0 || !SameIdentity(there, held))
    return "";
  return where;
}

// True for a FUSE file system: it shares no blocks, and a driver may keep an open file it was
// asked to remove under a name of its own, in the same directory, and leave it there.
bool OnFuse(const File& file, const std::vector<Mount>* mounts) {
#if SPLICANT_HAVE_STATFS_TYPE
  (void)mounts;
  return OnKindOf(file, {kFuse}, false);
#else
  // Told by the mount table's type: fuse, fuseblk, fuse.DRIVER.
  (void)file;
  return mounts != nullptr && std::any_of(mounts->begin(), mounts->end(), [](const Mount& m) {
           return m.type.compare(0, 4, "fuse") == 0;
         });
#endif
}

KeepingTries keeping_tries;

void NoteTry(const std::string& directory, const char* variable, int error) {
  if (keeping_tries.count < KeepingTries::kMost)
    keeping_tries.places[keeping_tries.count++] = {directory, variable, error};
}

// A temporary file for kept bytes in `directory`, readable by the owner alone: it holds a copy of
// the destination's bytes. A refusal is noted.
File KeepIn(const std::string& directory, const char* variable = nullptr) {
  File file = OpenUnseen(directory, 0600, Unseen::kTemporary);
  if (!file.IsOpen())
    NoteTry(directory, variable, errno);
  else
    keeping_tries.made = {directory, variable, 0};
  return file;
}

}  // namespace

const KeepingTries& LastKeepingTries() {
  return keeping_tries;
}

File CreateKeeping(const File& file, const std::string& name) {
  keeping_tries.count = 0;
  keeping_tries.made = {};
  const int fd = Fd(file);
  struct stat held;
  if (!Identify(file, held))
    return File();
  // Tries a directory once, and only one of the file's own file system.
  std::vector<std::string> tried;
  bool refused = false;  // a directory of the file's own file system was tried
  auto try_in = [&](const std::string& directory) {
    if (directory.empty() || std::find(tried.begin(), tried.end(), directory) != tried.end())
      return File();
    tried.push_back(directory);
    struct stat st;
    if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != held.st_dev)
      return File();
    refused = true;
    return KeepIn(directory);
  };
  // The mount table is read only where it is needed.
  std::optional<std::vector<Mount>> mounts;
#if !SPLICANT_HAVE_STATFS_TYPE
  mounts = MountsOf(held.st_dev);
#endif
  if (!OnFuse(file, mounts ? &*mounts : nullptr)) {
    // Beside the file itself, whatever links its name went through.
    const std::string where = WhereItStands(fd, held, name);
    if (File kept = try_in(where.empty() ? DirectoryOf(name) : DirectoryOf(where)); kept.IsOpen())
      return kept;
    // A file mounted alone (a bind mount) in a directory of another file system: the same
    // directory of its file system through another mount of it, else the top of each. Where the
    // file's own directory refused, it goes to $TMPDIR instead, as another directory of that
    // file system would be one the user did not choose.
    if (!refused) {
      if (!mounts)
        mounts = MountsOf(held.st_dev);
      std::string inside;  // the directory of the file within its file system, where known
      size_t longest = 0;
      for (const Mount& mount : *mounts) {
        std::string rest;
        if (!where.empty() && mount.point.size() >= longest && Below(where, mount.point, rest)) {
          longest = mount.point.size();
          inside = DirectoryOf(mount.root == "/" ? (rest.empty() ? "/" : rest) : mount.root + rest);
        }
      }
      for (const Mount& mount : *mounts) {
        std::string rest;
        if (!inside.empty() && Below(inside, mount.root, rest)) {
          if (File kept = try_in(mount.point == "/" && !rest.empty() ? rest : mount.point + rest);
              kept.IsOpen())
            return kept;
        }
      }
      for (const Mount& mount : *mounts) {
        if (File kept = try_in(mount.point); kept.IsOpen())
          return kept;
      }
    }
  }
  ScratchPlace scratch = WhereScratchGoes();
  return KeepIn(scratch.directory, scratch.variable);
}

bool ShareBlocks(const File& from, int64_t from_offset, const File& to, int64_t to_offset,
                 int64_t size) {
#if SPLICANT_HAVE_CLONE_RANGE
  struct stat st;
  if (size <= 0 || fstat(Fd(from), &st) != 0 || st.st_blksize <= 0)
    return false;
  // The file system takes whole blocks only, but for the last one of `from`; a range it cannot
  // take whole it would shorten without a word, so one that does not line up is not asked.
  const int64_t block = st.st_blksize;
  int64_t start = from_offset / block * block;
  int64_t end = std::min<int64_t>((from_offset + size + block - 1) / block * block, st.st_size);
  int64_t shift = to_offset - from_offset;
  if (end < from_offset + size || shift % block != 0)
    return false;
  file_clone_range range{};
  range.src_fd = Fd(from);
  range.src_offset = static_cast<uint64_t>(start);
  range.src_length = static_cast<uint64_t>(end - start);
  range.dest_offset = static_cast<uint64_t>(start + shift);
  return Retry([&] { return ioctl(Fd(to), FICLONERANGE, &range); }) == 0;
#else
  (void)from, (void)from_offset, (void)to, (void)to_offset, (void)size;
  return false;
#endif
}

bool PunchHole(const File& file, int64_t offset, int64_t size) {
#if SPLICANT_HAVE_PUNCH_HOLE
  return Retry([&] {
           return fallocate(Fd(file), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, size);
         }) == 0;
#else
  (void)file, (void)offset, (void)size;
  return false;
#endif
}

// --- Streams.

namespace {

// A socket cannot be opened by any name, not even /dev/stdin or /dev/fd/N; where the process
// already holds the one a name leads to, that descriptor is duplicated instead.
int DuplicateHeld(const struct stat& wanted) {
  constexpr int kLookedAt = 1024;  // far more than a parent hands over
  for (int fd = 0; fd < kLookedAt; ++fd) {
    struct stat held;
    if (fstat(fd, &held) == 0 && SameIdentity(held, wanted))
      return fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  }
  errno = ENXIO;
  return -1;
}

}  // namespace

File OpenStream(const std::string& name) {
  // Looked at first: opening a FIFO for reading waits for its writer, which is right only for a
  // stream, and a file is opened for writing too, as the caller does.
  struct stat by_name;
  if (stat(name.c_str(), &by_name) != 0 || !IsStreamMode(by_name.st_mode))
    return File();
  int fd = Retry([&] { return open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); });
  if (fd < 0 && errno == ENXIO && S_ISSOCK(by_name.st_mode))
    fd = DuplicateHeld(by_name);
  File file = Opened(fd);
  // Replaced by a file meanwhile: it is opened as a file, by the caller.
  if (file.IsOpen() && !IsStream(file))
    return File();
  return file;
}

bool IsStream(const File& file) {
  struct stat st;
  return Identify(file, st) && IsStreamMode(st.st_mode);
}

int64_t ReadNext(const File& file, void* buffer, size_t size) {
  return Retry([&] { return read(Fd(file), buffer, size); });
}

ScratchPlace WhereScratchGoes() {
  const char* tmpdir = getenv("TMPDIR");
  return {tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp", "$TMPDIR"};
}

File CreateScratch() {
  return OpenUnseen(WhereScratchGoes().directory, 0600, Unseen::kTemporary);
}

bool IsStandardInput(const File& file) {
  struct stat source, input;
  return Identify(file, source) && fstat(STDIN_FILENO, &input) == 0 && SameIdentity(source, input);
}

void EndStandardInput() {
  // A pipe whose writer is gone, as for a standard input that was closed at the start.
  int ends[2];
  if (pipe(ends) != 0) {
    close(STDIN_FILENO);  // a read then fails, which is the end of input too
    return;
  }
  close(ends[1]);
  if (ends[0] != STDIN_FILENO) {
    dup2(ends[0], STDIN_FILENO);
    close(ends[0]);
  }
}

namespace {

// What follows a journal's name for the file it keeps bytes of.
constexpr std::string_view kJournalSuffix = ".splicant-journal";

// Kinds of file system with no owners or modes of their own: the mount's settings give every
// file the same ones.
constexpr unsigned long kMsdos = 0x4d44UL;  // FAT, through the kernel
constexpr unsigned long kExfat = 0x2011bab0UL;

// Whether the last part of `path` fits a directory entry of its directory.
bool EntryFits(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string directory = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  long most = pathconf(directory.c_str(), _PC_NAME_MAX);
  return path.size() - (slash == std::string::npos ? 0 : slash + 1) <=
         static_cast<size_t>(most > 0 ? most : NAME_MAX);
}

// The journal beside `path`, the path a file stands at: ".NAME.splicant-journal" in its
// directory. With `fitted`, "" where the journal's name would be longer than its directory's
// entries may be. Without, that is left to the open, which fails then as for a journal that is not
// there: the look every run makes for one costs no question more.
std::string JournalBeside(const std::string& path, bool fitted) {
  size_t slash = path.find_last_of('/');
  std::string directory = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..")
    return "";
  std::string journal =
      (directory == "/" ? "" : directory) + "/." + last + std::string(kJournalSuffix);
  return !fitted || EntryFits(journal) ? journal : "";
}

// Whether the file's file system keeps no owners or modes of its own (FAT and exFAT, through the
// kernel or their FUSE drivers, and NTFS through its FUSE driver without its permissions
// option, which the mount table shows as fuseblk).
bool KeepsNoOwners(const File& file, dev_t device) {
  if (OnKindOf(file, {kMsdos, kExfat}, false))
    return true;
  for (const Mount& mount : MountsOf(device)) {
    const std::string& type = mount.type;
    if (type == "vfat" || type == "msdos" || type == "exfat" || type == "fuseblk" ||
        type == "fuse.fusefat" || type == "fuse.exfat" || type == "fuse.exfat-fuse")
      return true;
  }
  return false;
}

// Whether the file system keeps no modes of its own for the open file `fd`, which shows itself
// writable by others (`st`): a mode without that write that it takes and does not show. Where it
// shows it, the file had a mode of its own, which is given back.
bool ModesIgnored(int fd, const struct stat& st) {
  const mode_t was = st.st_mode & 07777;
  struct stat now;
  if (fchmod(fd, was & static_cast<mode_t>(~(S_IWGRP | S_IWOTH))) != 0 || fstat(fd, &now) != 0)
    return false;
  if ((now.st_mode & 07777) == was)
    return true;
  fchmod(fd, was);
  return false;
}

// The boot's random id, as the system gives it; all zeros where it gives none.
void ReadBootId(unsigned char id[16]) {
  std::memset(id, 0, 16);
  int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return;
  char text[64] = {};
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  unsigned char parsed[16] = {};
  int digits = 0;
  for (ssize_t i = 0; i < n && digits < 32; ++i) {
    char c = text[i];
    int value = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (value < 0)
      continue;  // the dashes between the groups
    parsed[digits / 2] = static_cast<unsigned char>(parsed[digits / 2] << 4 | value);
    ++digits;
  }
  if (digits == 32)
    std::memcpy(id, parsed, 16);
}

}  // namespace

std::string JournalPath(const File& file, const std::string& name) {
  struct stat held;
  if (!Look(file, held))
    return "";
  std::string where = WhereItStands(Fd(file), held, name);
  return where.empty() ? "" : JournalBeside(where, true);
}

std::string JournalPathFor(const std::string& name) {
  // One readlink, which fails at once where the last part is no symbolic link; a byte is room
  // enough to tell.
  char target[1];
  if (readlink(name.c_str(), target, sizeof target) < 0)
    return JournalBeside(name, false);
  std::string path(PATH_MAX + 1, '\0');
  return realpath(name.c_str(), path.data()) != nullptr ? JournalBeside(path.c_str(), false) : "";
}

bool JournalMayStand(const std::string& path, const File& file) {
  const size_t slash = path.rfind('/');
  if (path.empty() || slash == std::string::npos || !EntryFits(path))
    return false;
  const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
  struct stat held, there;
  if (!Identify(file, held) || stat(directory.c_str(), &there) != 0)
    return true;  // cannot tell: making it will
  if (there.st_dev != held.st_dev)
    return false;
  // As this process may, not as the one that started it: the journal is made with the
  // effective ids.
  return faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ||
         (errno != EACCES && errno != EROFS && errno != EPERM);
}

File CreateJournal(const std::string& path) {
  File journal = Opened(Retry([&] {
    return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  }));
  // The umask may have taken the owner's own bits away. A file system without modes refuses,
  // and its mount's settings stand.
  if (!journal.IsOpen())
    return journal;
  const bool mode_taken = fchmod(Fd(journal), 0600) == 0;
  // One that shows it writable by others all the same, on a file system not known to keep no
  // owners, and that refused the mode (a FUSE driver that gives every file to everyone, and says
  // so), would never be trusted by the next run: it is not made. One that took the mode and
  // shows another keeps none of its own, as the next run finds too (ModesIgnored).
  struct stat st;
  if (fstat(Fd(journal), &st) != 0 || ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !mode_taken &&
                                       !KeepsNoOwners(journal, st.st_dev))) {
    RemoveJournal(path, journal);
    errno = EPERM;
    return File();
  }
  return journal;
}

File OpenJournal(const std::string& path) {
  return Opened(Retry(
      [&] { return open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); }));
}

bool IsMissing(int error) {
  // A name too long for the directory's entries names no file there either.
  return error == ENOENT || error == ENAMETOOLONG;
}

bool LeadsToRegularFile(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool TrustJournal(const File& journal, const File& file) {
  struct stat j, f;
  if (fstat(Fd(journal), &j) != 0 || fstat(Fd(file), &f) != 0)
    return false;
  if (!S_ISREG(j.st_mode) || j.st_dev != f.st_dev || j.st_nlink != 1)
    return false;
  const uid_t me = geteuid();
  if (KeepsNoOwners(file, f.st_dev))
    return j.st_uid == me;
  const bool owner = j.st_uid == me || j.st_uid == f.st_uid || j.st_uid == 0;
  if (!owner)
    return false;
  if ((j.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return true;
  // Where the file system keeps no modes (one the mount table does not tell, as ntfs-3g over an
  // image file shows as plain fuse), the mount's settings stand, as above.
  return j.st_uid == me && ModesIgnored(Fd(journal), j);
}

bool RemoveJournal(const std::string& path, File& journal) {
  struct stat held, by_name;
  const bool looked = journal.IsOpen() && fstat(Fd(journal), &held) == 0;
  journal.Close();
  // Another program may have put a file of its own under the name since: that one stays.
  if (!looked || lstat(path.c_str(), &by_name) != 0 || !S_ISREG(by_name.st_mode) ||
      by_name.st_dev != held.st_dev || by_name.st_ino != held.st_ino)
    return false;
  return unlink(path.c_str()) == 0;
}

bool SyncDirectoryOf(const std::string& path) {
  int fd = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return false;
  bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

namespace {

#if SPLICANT_HAVE_ATOMIC_WRITE
// What statx says of a file's atomic writes. Asked through the raw call into an answer of the
// kernel's own layout, whose size is fixed: C libraries older than the kernels that tell it
// (Debian 12's) declare neither the question, the flag, nor the answer's fields.
constexpr unsigned kStatxWriteAtomic = 0x00010000U;        // STATX_WRITE_ATOMIC
constexpr uint64_t kAttributeWriteAtomic = 0x00400000ULL;  // STATX_ATTR_WRITE_ATOMIC
constexpr int kWriteAtomic = 0x00000040;                   // RWF_ATOMIC
constexpr size_t kStatxSize = 256;
constexpr size_t kStatxMask = 0x00, kStatxAttributes = 0x08, kStatxMode = 0x1c;
constexpr size_t kStatxUnitMin = 0xa8, kStatxUnitMax = 0xac, kStatxSegmentsMax = 0xb0;

template <typename T>
T FieldAt(const unsigned char* answer, size_t offset) {
  T value;
  std::memcpy(&value, answer + offset, sizeof value);
  return value;
}

// The smallest and the largest block of a regular file the file system writes whole or not at
// all in one write of one buffer; false where it writes none so, or the system cannot tell.
bool AtomicUnits(const File& file, uint32_t& least, uint32_t& most) {
  alignas(8) unsigned char answer[kStatxSize] = {};
  if (syscall(SYS_statx, Fd(file), "", AT_EMPTY_PATH, kStatxWriteAtomic, answer) != 0)
    return false;
  if ((FieldAt<uint32_t>(answer, kStatxMask) & kStatxWriteAtomic) == 0 ||
      (FieldAt<uint64_t>(answer, kStatxAttributes) & kAttributeWriteAtomic) == 0 ||
      !S_ISREG(FieldAt<uint16_t>(answer, kStatxMode)) ||
      FieldAt<uint32_t>(answer, kStatxSegmentsMax) < 1)
    return false;
  least = FieldAt<uint32_t>(answer, kStatxUnitMin);
  most = FieldAt<uint32_t>(answer, kStatxUnitMax);
  return least > 0 && least <= most;
}
#endif

}  // namespace

int64_t AtomicWriteUnit(const File& file, int64_t start, int64_t end, int64_t limit) {
#if SPLICANT_HAVE_ATOMIC_WRITE
  uint32_t least = 0, most = 0;
  if (start < 0 || end <= start || !AtomicUnits(file, least, most))
    return 0;
  // Each block of one size lies within one of the next: the first that covers the run is the
  // one to write, and where it reaches past the file's end every larger one does too.
  for (int64_t size = least; size <= most; size *= 2) {
    if ((size & (size - 1)) != 0)
      return 0;
    const int64_t block = start / size * size;
    if (block + size >= end)
      return block + size <= limit ? size : 0;
  }
  return 0;
#else
  (void)file, (void)start, (void)end, (void)limit;
  return 0;
#endif
}

bool WriteAtomically(const File& file, int64_t offset, const void* bytes, size_t size,
                     bool& refused) {
  refused = true;
#if SPLICANT_HAVE_ATOMIC_WRITE
  // The system writes a block so only past its cache: through an open of the file's own.
  int fd = OwnOpen(file, O_WRONLY | O_DIRECT);
  if (fd < 0)
    return false;
  struct iovec part = {const_cast<void*>(bytes), size};
  ssize_t n = Retry([&] { return pwritev2(fd, &part, 1, offset, kWriteAtomic | RWF_DSYNC); });
  int error = n < 0 ? errno : EIO;  // a write of such a block is never cut short
  refused = n < 0 && (error == EINVAL || error == EOPNOTSUPP || error == ENOTSUP);
  if (close(fd) != 0 && n >= 0) {
    error = errno;
    n = -1;
  }
  errno = error;
  return n >= 0 && static_cast<size_t>(n) == size;
#else
  (void)file, (void)offset, (void)bytes, (void)size;
  errno = EOPNOTSUPP;
  return false;
#endif
}

bool IdentifyFile(const File& file, FileIdentity& identity) {
  struct stat st;
  if (fstat(Fd(file), &st) != 0)
    return false;
  identity = {};
  identity.device = static_cast<uint64_t>(st.st_dev);
  identity.inode = static_cast<uint64_t>(st.st_ino);
#if SPLICANT_HAVE_GETVERSION
  int generation = 0;
  if (ioctl(Fd(file), FS_IOC_GETVERSION, &generation) == 0)
    identity.generation = static_cast<uint32_t>(generation);
#endif
#if SPLICANT_HAVE_STATX
  struct statx born;
  if (statx(Fd(file), "", AT_EMPTY_PATH, STATX_BTIME, &born) == 0 &&
      (born.stx_mask & STATX_BTIME) != 0) {
    identity.birth_seconds = born.stx_btime.tv_sec;
    identity.birth_nanoseconds = born.stx_btime.tv_nsec;
  }
#endif
  identity.lasting = !OnKindOf(file, {kFuse, kMsdos, kExfat}, false);
#if !SPLICANT_HAVE_STATFS_TYPE
  // Told by the mount table's type where the file system's own is not told.
  for (const Mount& mount : MountsOf(st.st_dev)) {
    const std::string& type = mount.type;
    if (type.compare(0, 4, "fuse") == 0 || type == "vfat" || type == "msdos" || type == "exfat")
      identity.lasting = false;
  }
#endif
  return true;
}

JournalWriter ThisWriter() {
  JournalWriter writer;
  if (gethostname(writer.host, sizeof writer.host - 1) != 0)
    writer.host[0] = '\0';
  writer.host[sizeof writer.host - 1] = '\0';
  ReadBootId(writer.boot_id);
  writer.process = static_cast<uint64_t>(getpid());
  return writer;
}

bool MayStillRun(const JournalWriter& writer) {
  const JournalWriter me = ThisWriter();
  // Another host's writer cannot be asked after.
  if (std::strncmp(writer.host, me.host, sizeof writer.host) != 0)
    return true;
  static const unsigned char kNone[16] = {};
  const bool boot_known =
      std::memcmp(writer.boot_id, kNone, 16) != 0 && std::memcmp(me.boot_id, kNone, 16) != 0;
  // Written before this host last started: that writer has ended.
  if (boot_known && std::memcmp(writer.boot_id, me.boot_id, 16) != 0)
    return false;
  if (writer.process == 0 || writer.process > static_cast<uint64_t>(INT_MAX))
    return false;
  // A process of that id alive, another user's too (EPERM): it may be the writer.
  return kill(static_cast<pid_t>(writer.process), 0) == 0 || errno == EPERM;
}

// --- Work beside the caller.

struct Helper::Thread {
  pthread_t id;
  void (*job)(void*);
  void* context;
};

void Helper::Run(void (*job)(void*), void* context) {
  Wait();
  auto* thread = new (std::nothrow) Thread{{}, job, context};
  pthread_attr_t attributes;
  if (thread == nullptr || pthread_attr_init(&attributes) != 0) {
    delete thread;
    job(context);
    return;
  }
  // A stack of its own size, not the one a small `ulimit -s` would give it: the job's buffers
  // are on the heap, and this is room enough.
  pthread_attr_setstacksize(&attributes, size_t{256} << 10);
  // Every signal is held back in the new thread from its first instruction: one meant for the
  // process then reaches the caller's thread, whose mask and looks handle it.
  sigset_t all, before;
  sigfillset(&all);
  bool started = false;
  if (pthread_sigmask(SIG_SETMASK, &all, &before) == 0) {
    started = pthread_create(
                  &thread->id, &attributes,
                  [](void* arg) -> void* {
                    auto* self = static_cast<Thread*>(arg);
                    self->job(self->context);
                    return nullptr;
                  },
                  thread) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  pthread_attr_destroy(&attributes);
  if (started) {
    thread_ = thread;
    return;
  }
  delete thread;
  job(context);
}

void Helper::Wait() {
  if (thread_ == nullptr)
    return;
  pthread_join(thread_->id, nullptr);
  delete thread_;
  thread_ = nullptr;
}

void Settle(const File& file) {
  MisplacesGoingBack(file);
}

}  // namespace platform
