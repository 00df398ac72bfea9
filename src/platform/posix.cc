// POSIX (Linux first) implementation of the platform layer.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>

#include "platform/platform.h"

// Start of the program's own image, provided by the GNU linker.
extern "C" char __executable_start;

namespace platform {

struct FileAccess {
  static int Fd(const File& file) { return static_cast<int>(file.handle_); }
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

}  // namespace

void PrepareProcess() {
  // A reader that went away must not end the run before the destination is written: a write to
  // standard output then just fails. A file-size limit likewise becomes a failed write that the
  // write-back can undo and report.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);

  // Started with a standard descriptor closed, the files the tool opens would take its number,
  // and the dialogue would be written into them. /dev/null holds those places instead.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  }

  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0)
    return;
  path[n] = '\0';
  const char* slash = strrchr(path, '/');
  const char* base = slash ? slash + 1 : path;
  strncpy(module_name, base, sizeof module_name - 1);
  module_name[sizeof module_name - 1] = '\0';
}

std::optional<std::string> WholeCommandLine() {
  return std::nullopt;
}

const char* ModuleName() {
  return module_name;
}

uint32_t CodeLocation(const void* address) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address) -
                               reinterpret_cast<uintptr_t>(&__executable_start));
}

bool StdoutIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

void WriteStdout(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = Retry([&] { return write(STDOUT_FILENO, data, size); });
    if (n <= 0)
      return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

int ReadStdinByte() {
  unsigned char c;
  ssize_t n = Retry([&] { return read(STDIN_FILENO, &c, 1); });
  return n == 1 ? c : -1;
}

namespace {

enum class Peek { kByte, kEnd, kNotAPipe };

// Looks at the next byte of a pipe without taking it: tee duplicates it into a pipe of our own.
Peek PeekPipeByte(unsigned char& c) {
#if defined(__linux__)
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
  return Peek::kNotAPipe;
#endif
}

}  // namespace

bool SkipStdinByte(int expected) {
  unsigned char next;
  switch (PeekPipeByte(next)) {
    case Peek::kEnd:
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

bool File::Close() {
  if (handle_ == kNone)
    return true;
  int fd = static_cast<int>(handle_);
  handle_ = kNone;
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  return close(fd) == 0 || errno == EINTR;
}

bool EntryExists(const std::string& name) {
  struct stat st;
  if (lstat(name.c_str(), &st) != 0)
    return false;
  return !S_ISDIR(st.st_mode);
}

File OpenExisting(const std::string& name) {
  int fd = Retry([&] { return open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY); });
  return File(fd);
}

File CreateNew(const std::string& name) {
  int fd = Retry(
      [&] { return open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666); });
  return File(fd);
}

bool RemoveFile(const std::string& name) {
  return unlink(name.c_str()) == 0;
}

bool FileSize(const File& file, int64_t& size) {
  struct stat st;
  if (fstat(Fd(file), &st) != 0)
    return false;
  if (S_ISREG(st.st_mode)) {
    size = st.st_size;
    return true;
  }
  // A block device (a disk image written straight to a drive) reports its size only by seeking;
  // a character device has none.
  off_t end = lseek(Fd(file), 0, SEEK_END);
  size = end < 0 ? 0 : end;
  return true;
}

bool SetFileSize(const File& file, int64_t size) {
  return Retry([&] { return ftruncate(Fd(file), size); }) == 0;
}

bool CheckDeferredWrites(const File& file) {
  // Such file systems report at every close of a descriptor, so closing a duplicate asks them
  // while the file itself stays open.
  int copy = fcntl(Fd(file), F_DUPFD_CLOEXEC, 3);
  if (copy < 0)
    return false;
  return close(copy) == 0;
}

bool SameFile(const File& a, const File& b) {
  struct stat sa, sb;
  if (fstat(Fd(a), &sa) != 0 || fstat(Fd(b), &sb) != 0)
    return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int64_t ReadAt(const File& file, void* buffer, size_t size, int64_t offset) {
  return Retry([&] { return pread(Fd(file), buffer, size, offset); });
}

int64_t WriteAt(const File& file, const void* buffer, size_t size, int64_t offset) {
  return Retry([&] { return pwrite(Fd(file), buffer, size, offset); });
}

int64_t CopyInSystem(const File& from, int64_t from_offset, const File& to, int64_t to_offset,
                     int64_t size) {
#if defined(__linux__)
  loff_t in = from_offset;
  loff_t out = to_offset;
  ssize_t n = Retry(
      [&] { return copy_file_range(Fd(from), &in, Fd(to), &out, static_cast<size_t>(size), 0); });
  return n < 0 ? -1 : n;
#else
  (void)from, (void)from_offset, (void)to, (void)to_offset, (void)size;
  return -1;
#endif
}

}  // namespace platform
