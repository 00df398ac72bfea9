// A FUSE file system of the tests' own: it passes every call through to a backing directory, and
// holds the first write into one file at or past a given offset until it is told to let it go.
// The writer's call waits in the kernel meanwhile, as it would for a slow server, while the test
// changes the backing file behind the mount, as another client of a network file system would.
// Nothing is cached in the kernel (attributes, entries, pages): a size the backing file takes
// shows through the mount at the next look.
//
//   held_write_fs BACKING MOUNTPOINT CONTROL NAME OFFSET [read|read2]
//
// BACKING and CONTROL are absolute directories; NAME is the held file's path below the mount
// ("/target.bin"); OFFSET is decimal. Once the write is held, CONTROL/held holds its offset and
// size ("16777216 1048576\n"); the write goes on once CONTROL/release exists, or after a minute.
// With "read", the first read of the file at or past OFFSET is held instead: a copy out of it
// then waits between its look at the destination and its write there. With "read2", the first
// such read of the second pass over the file, one that begins again below OFFSET after reading
// past it: a run's bytes are read once for its journal before they are read to be copied.
// It runs in the background once mounted, as a FUSE driver does, and ends when it is unmounted.
#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace {

int backing = -1;  // the backing directory
std::string control;
std::string held_name;
int64_t hold_from = 0;
bool hold_reads = false;  // a read is held, not a write
int hold_pass = 1;        // of the reads, in which pass over the file
int pass = 1;
bool read_past = false;  // this pass read at or past the offset
std::mutex hold_mutex;
bool held_once = false;

// The path below the backing directory, for the *at calls.
const char* Rel(const char* path) {
  return path[1] == '\0' ? "." : path + 1;
}

int Fail() {
  return -errno;
}

int Fd(const fuse_file_info* fi) {
  return static_cast<int>(fi->fh);
}

// Says that the write is held, whole once it is there, then waits to be told to go on.
void Hold(int64_t offset, size_t size) {
  const std::string said = std::to_string(offset) + " " + std::to_string(size) + "\n";
  const std::string temporary = control + "/held.tmp";
  int fd = open(temporary.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t n = write(fd, said.data(), said.size());
    close(fd);
    if (n == static_cast<ssize_t>(said.size()))
      rename(temporary.c_str(), (control + "/held").c_str());
  }
  const std::string release = control + "/release";
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (access(release.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void* Init(fuse_conn_info*, fuse_config* cfg) {
  cfg->use_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  cfg->hard_remove = 1;
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  int r = fi != nullptr ? fstat(Fd(fi), st) : fstatat(backing, Rel(path), st, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : Fail();
}

int Access(const char* path, int mask) {
  return faccessat(backing, Rel(path), mask, 0) == 0 ? 0 : Fail();
}

int ReadLink(const char* path, char* buffer, size_t size) {
  ssize_t n = readlinkat(backing, Rel(path), buffer, size - 1);
  if (n < 0)
    return Fail();
  buffer[n] = '\0';
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  int fd = openat(backing, Rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return Fail();
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return Fail();
  }
  while (dirent* entry = readdir(dir))
    filler(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  closedir(dir);
  return 0;
}

int MkDir(const char* path, mode_t mode) {
  return mkdirat(backing, Rel(path), mode) == 0 ? 0 : Fail();
}

int Unlink(const char* path) {
  return unlinkat(backing, Rel(path), 0) == 0 ? 0 : Fail();
}

int RmDir(const char* path) {
  return unlinkat(backing, Rel(path), AT_REMOVEDIR) == 0 ? 0 : Fail();
}

int SymLink(const char* target, const char* path) {
  return symlinkat(target, backing, Rel(path)) == 0 ? 0 : Fail();
}

int Rename(const char* from, const char* to, unsigned int flags) {
  return syscall(SYS_renameat2, backing, Rel(from), backing, Rel(to), flags) == 0 ? 0 : Fail();
}

int Link(const char* from, const char* to) {
  return linkat(backing, Rel(from), backing, Rel(to), 0) == 0 ? 0 : Fail();
}

int ChMod(const char* path, mode_t mode, fuse_file_info* fi) {
  int r = fi != nullptr ? fchmod(Fd(fi), mode) : fchmodat(backing, Rel(path), mode, 0);
  return r == 0 ? 0 : Fail();
}

int ChOwn(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  int r = fi != nullptr ? fchown(Fd(fi), uid, gid)
                        : fchownat(backing, Rel(path), uid, gid, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : Fail();
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr)
    return ftruncate(Fd(fi), size) == 0 ? 0 : Fail();
  int fd = openat(backing, Rel(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return Fail();
  int r = ftruncate(fd, size) == 0 ? 0 : Fail();
  close(fd);
  return r;
}

int UTimeNs(const char* path, const struct timespec times[2], fuse_file_info* fi) {
  int r = fi != nullptr ? futimens(Fd(fi), times)
                        : utimensat(backing, Rel(path), times, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : Fail();
}

int Open(const char* path, fuse_file_info* fi) {
  int fd = openat(backing, Rel(path), fi->flags | O_CLOEXEC);
  if (fd < 0)
    return Fail();
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  int fd = openat(backing, Rel(path), fi->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0)
    return Fail();
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

// Whether this call into `path` at `offset` is the one to hold.
bool HoldsThis(const char* path, off_t offset, bool read) {
  std::lock_guard<std::mutex> lock(hold_mutex);
  if (held_once || read != hold_reads || held_name != path)
    return false;
  if (read && offset < hold_from && read_past) {
    ++pass;
    read_past = false;
  }
  if (offset < hold_from)
    return false;
  read_past = true;
  if (read && pass != hold_pass)
    return false;
  held_once = true;
  return true;
}

int Read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  if (HoldsThis(path, offset, true))
    Hold(offset, size);
  ssize_t n = pread(Fd(fi), buffer, size, offset);
  return n >= 0 ? static_cast<int>(n) : Fail();
}

int Write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  if (HoldsThis(path, offset, false))
    Hold(offset, size);
  ssize_t n = pwrite(Fd(fi), buffer, size, offset);
  return n >= 0 ? static_cast<int>(n) : Fail();
}

int StatFs(const char*, struct statvfs* st) {
  return fstatvfs(backing, st) == 0 ? 0 : Fail();
}

// A failure the backing file system reports only at a close is passed on.
int Flush(const char*, fuse_file_info* fi) {
  int fd = dup(Fd(fi));
  if (fd < 0)
    return Fail();
  return close(fd) == 0 ? 0 : Fail();
}

int Release(const char*, fuse_file_info* fi) {
  close(Fd(fi));
  return 0;
}

int FSync(const char*, int data_only, fuse_file_info* fi) {
  int r = data_only != 0 ? fdatasync(Fd(fi)) : fsync(Fd(fi));
  return r == 0 ? 0 : Fail();
}

int FAllocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  return fallocate(Fd(fi), mode, offset, length) == 0 ? 0 : Fail();
}

off_t LSeek(const char*, off_t offset, int whence, fuse_file_info* fi) {
  off_t at = lseek(Fd(fi), offset, whence);
  return at >= 0 ? at : -errno;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 &&
      !(argc == 7 && (strcmp(argv[6], "read") == 0 || strcmp(argv[6], "read2") == 0))) {
    fprintf(stderr, "usage: %s BACKING MOUNTPOINT CONTROL NAME OFFSET [read|read2]\n", argv[0]);
    return 2;
  }
  backing = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0) {
    perror(argv[1]);
    return 1;
  }
  control = argv[3];
  held_name = argv[4];
  hold_from = strtoll(argv[5], nullptr, 10);
  hold_reads = argc == 7;
  if (hold_reads && strcmp(argv[6], "read2") == 0)
    hold_pass = 2;

  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.access = Access;
  ops.readlink = ReadLink;
  ops.readdir = ReadDir;
  ops.mkdir = MkDir;
  ops.unlink = Unlink;
  ops.rmdir = RmDir;
  ops.symlink = SymLink;
  ops.rename = Rename;
  ops.link = Link;
  ops.chmod = ChMod;
  ops.chown = ChOwn;
  ops.truncate = Truncate;
  ops.utimens = UTimeNs;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = StatFs;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = FSync;
  ops.fallocate = FAllocate;
  ops.lseek = LSeek;

  char* fuse_argv[] = {argv[0], argv[2], nullptr};
  return fuse_main(2, fuse_argv, &ops, nullptr);
}
