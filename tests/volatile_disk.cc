// A FUSE file system of the tests' own that shows one file, `disk`, a disk image with a volatile
// write cache, as a real disk has one: a test puts a loop device over it, makes a file system
// there and cuts the power, to see what a program's flushes kept.
//
//   volatile_disk BACKING MOUNTPOINT [ABOVE]
//
// BACKING is the image (a regular file; its size is the disk's). A write goes into a cache of
// dirty 4 KiB blocks in memory; what a dropped block held before is what BACKING still holds, as
// nothing reaches BACKING but at a flush. A read sees the cache over BACKING. An fsync of the
// file (and of the directory) writes every dirty block to BACKING and syncs it, as a disk's
// cache flush does.
//
// Commands come one a line on standard input and each is answered with one line on standard
// output, once it is done:
//   (at the start)  "mounted"         the mount is there
//   "cut SEED"      "cut KEPT DROPPED" the power is cut: of the dirty blocks, each is kept or
//                                      dropped with probability 1/2, drawn in the order of the
//                                      blocks' positions from SEED (a failure replays with its
//                                      seed); the kept ones are written to BACKING and synced.
//                                      From then on every write and fsync fails with EIO.
//   "stats"         "dirty BLOCKS fsyncs COUNT" the blocks held now and the fsyncs so far
// When standard input ends, the test is gone: every write and fsync fails from then on, as after
// a cut, and the file system mounted at ABOVE (over a loop device over `disk`) and this one are
// let go lazily, from here, while this process still answers the calls that letting them go
// makes. Were this process to end first, as the last one in the test's mount namespace, the end
// of the namespace would unmount the file system above, whose last writes would wait for it.
// A real disk reorders what it holds in its cache, so the blocks are dropped each on its own,
// not as the tail of the order they were written in. The commands and the file's calls take one
// lock: a write is either in the cache when the cut comes, or fails after it.
//
// Nothing is cached in the kernel: the file is opened with direct_io and there is no writeback
// cache, so every write of a loop device reaches the cache here and every flush of the file
// system over that loop device arrives as an fsync. The loop device is buffered (attached
// without direct I/O, as losetup without --direct-io attaches it): a loop device's flush is an
// fsync of its file either way, and a buffered one over a direct_io file goes through no page
// cache. The file takes O_DIRECT too, so --direct-io=on gives the same, but the buffered one
// does not depend on that. Discards are refused (no fallocate), so a mkfs here is told not to
// discard. It runs in the foreground and ends when it is unmounted, or on SIGTERM.
#define FUSE_USE_VERSION 35

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kBlock = 4096;
constexpr const char* kName = "/disk";

int backing = -1;
int64_t disk_size = 0;
std::mutex lock;                                   // over everything below
std::map<int64_t, std::unique_ptr<char[]>> dirty;  // by block number, what it holds now
bool cut = false;                                  // the power is off: writes fail
int64_t fsyncs = 0;
const char* mountpoint = nullptr;
const char* above = nullptr;  // the file system over the loop device over `disk`, if named

// The block's bytes in BACKING, zeros past its end.
void ReadBacking(int64_t number, char* into) {
  memset(into, 0, kBlock);
  for (int64_t done = 0; done < kBlock;) {
    ssize_t n =
        pread(backing, into + done, static_cast<size_t>(kBlock - done), number * kBlock + done);
    if (n <= 0)
      break;
    done += n;
  }
}

// Writes these blocks to BACKING and syncs it; false (errno set) when that fails.
bool WriteBack(const std::vector<std::pair<int64_t, const char*>>& blocks) {
  for (const auto& [number, bytes] : blocks) {
    if (pwrite(backing, bytes, kBlock, number * kBlock) != kBlock)
      return false;
  }
  return fsync(backing) == 0;
}

int Flush() {
  std::vector<std::pair<int64_t, const char*>> blocks;
  for (const auto& [number, bytes] : dirty)
    blocks.emplace_back(number, bytes.get());
  if (!WriteBack(blocks))
    return -EIO;
  dirty.clear();
  return 0;
}

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (strcmp(path, kName) != 0)
    return -ENOENT;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = disk_size;
  st->st_blksize = kBlock;
  st->st_blocks = disk_size / 512;
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  if (strcmp(path, "/") != 0)
    return -ENOTDIR;
  for (const char* name : {".", "..", kName + 1})
    filler(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  if (strcmp(path, kName) != 0)
    return -ENOENT;
  if ((fi->flags & O_TRUNC) != 0)
    return -EPERM;
  fi->direct_io = 1;
  return 0;
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  std::lock_guard<std::mutex> held(lock);
  if (offset >= disk_size)
    return 0;
  size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), disk_size - offset));
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(backing, buffer + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0)
      return -errno;
    if (n == 0) {
      memset(buffer + done, 0, size - done);
      break;
    }
    done += static_cast<size_t>(n);
  }
  const int64_t end = offset + static_cast<int64_t>(size);
  for (auto at = dirty.lower_bound(offset / kBlock); at != dirty.end() && at->first * kBlock < end;
       ++at) {
    const int64_t from = std::max<int64_t>(at->first * kBlock, offset);
    const int64_t to = std::min<int64_t>(at->first * kBlock + kBlock, end);
    memcpy(buffer + (from - offset), at->second.get() + (from - at->first * kBlock),
           static_cast<size_t>(to - from));
  }
  return static_cast<int>(size);
}

int Write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info*) {
  std::lock_guard<std::mutex> held(lock);
  if (cut)
    return -EIO;
  const int64_t end = offset + static_cast<int64_t>(size);
  if (end > disk_size)
    return -ENOSPC;
  for (int64_t number = offset / kBlock; number * kBlock < end; ++number) {
    const int64_t from = std::max<int64_t>(number * kBlock, offset);
    const int64_t to = std::min<int64_t>(number * kBlock + kBlock, end);
    std::unique_ptr<char[]>& block = dirty[number];
    if (!block) {
      block = std::make_unique<char[]>(kBlock);
      if (to - from < kBlock)
        ReadBacking(number, block.get());
    }
    memcpy(block.get() + (from - number * kBlock), buffer + (from - offset),
           static_cast<size_t>(to - from));
  }
  return static_cast<int>(size);
}

int FSync(const char*, int, fuse_file_info*) {
  std::lock_guard<std::mutex> held(lock);
  ++fsyncs;
  if (cut)
    return -EIO;
  return Flush();
}

int FSyncDir(const char* path, int data_only, fuse_file_info* fi) {
  return FSync(path, data_only, fi);
}

// Drops each dirty block or keeps it, as a coin drawn from `seed` says, writes the kept ones
// and fails everything after: what is kept and dropped is the same for the same seed and the same
// blocks. The answer counts both.
std::string Cut(uint64_t seed) {
  std::lock_guard<std::mutex> held(lock);
  std::mt19937_64 coin(seed);
  std::vector<std::pair<int64_t, const char*>> kept;
  for (const auto& [number, bytes] : dirty) {
    if ((coin() & 1) != 0)
      kept.emplace_back(number, bytes.get());
  }
  const size_t dropped = dirty.size() - kept.size();
  cut = true;
  bool written = WriteBack(kept);
  dirty.clear();
  if (!written)
    return "failed " + std::string(strerror(errno));
  return "cut " + std::to_string(kept.size()) + " " + std::to_string(dropped);
}

// Answers the commands on standard input until it ends.
void Control() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    uint64_t seed = 0;
    std::string answer;
    if (command == "cut" && words >> seed) {
      answer = Cut(seed);
    } else if (command == "stats") {
      std::lock_guard<std::mutex> held(lock);
      answer = "dirty " + std::to_string(dirty.size()) + " fsyncs " + std::to_string(fsyncs);
    } else {
      answer = "unknown " + line;
    }
    std::cout << answer << std::endl;
  }
  {
    std::lock_guard<std::mutex> held(lock);
    cut = true;
    dirty.clear();
  }
  if (above != nullptr)
    umount2(above, MNT_DETACH);
  umount2(mountpoint, MNT_DETACH);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: %s BACKING MOUNTPOINT [ABOVE]\n", argv[0]);
    return 2;
  }
  mountpoint = argv[2];
  above = argc == 4 ? argv[3] : nullptr;
  backing = open(argv[1], O_RDWR | O_CLOEXEC);
  struct stat st;
  if (backing < 0 || fstat(backing, &st) != 0) {
    perror(argv[1]);
    return 1;
  }
  disk_size = st.st_size;

  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.fsync = FSync;
  ops.fsyncdir = FSyncDir;

  char fsname[] = "-ofsname=volatile_disk";
  char* fuse_argv[] = {argv[0], fsname, nullptr};
  fuse_args args = FUSE_ARGS_INIT(2, fuse_argv);
  fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (f == nullptr)
    return 1;
  if (fuse_mount(f, argv[2]) != 0) {
    fuse_destroy(f);
    return 1;
  }
  fuse_set_signal_handlers(fuse_get_session(f));
  std::cout << "mounted" << std::endl;
  std::thread(Control).detach();
  int status = fuse_loop(f);
  fuse_remove_signal_handlers(fuse_get_session(f));
  fuse_unmount(f);
  fuse_destroy(f);
  return status == 0 ? 0 : 1;
}
