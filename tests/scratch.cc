#include "scratch.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir))
    return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), dir).string()] = ReadFile(entry.path());
  }
  return files;
}

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(i * 7 + i / 256);
  return bytes;
}

std::string Moved(const std::string& before, size_t from, size_t to, size_t length) {
  std::string want = before;
  want.replace(to, length, before.substr(from, length));
  return want;
}

void Sleep(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void ScratchTest::SetUp() {
  char tmpl[] = "/tmp/splicant-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  chmod(tmpl, 0777);
}

void ScratchTest::TearDown() {
  std::error_code ignored;
  fs::permissions(dir_, fs::perms::all, ignored);
  fs::remove_all(dir_, ignored);
}

Tmpfs::Tmpfs(const fs::path& where, const char* options) : path(where) {
  fs::create_directory(path);
  mounted = mount("none", path.c_str(), "tmpfs", 0, options) == 0;
}

Tmpfs::~Tmpfs() {
  if (mounted)
    umount2(path.c_str(), MNT_DETACH);
}

namespace {

// Runs a program found on the PATH with these arguments; its exit status, 127 when not found.
int Run(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Looks every millisecond until `done`; false when it is not within 10 seconds.
bool WaitFor(const std::function<bool()>& done) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// True when `program` is found on the PATH.
bool OnPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

}  // namespace

FuseMirror::FuseMirror(const fs::path& backing, const fs::path& where) : path(where) {
  fs::create_directories(backing);
  fs::create_directory(path);
  mounted = Run({"bindfs", backing.string(), path.string()}) == 0;
}

FuseMirror::~FuseMirror() {
  if (mounted)
    umount2(path.c_str(), MNT_DETACH);
}

std::string FuseUnavailable() {
  if (!OnPath("bindfs"))
    return "needs bindfs for a FUSE file system";
  if (!fs::exists("/dev/fuse"))
    return "needs /dev/fuse for a FUSE file system";
  return "";
}

HeldWriteFs::HeldWriteFs(const fs::path& backing, const fs::path& where, const std::string& name,
                         int64_t hold_from, int hold_read)
    : path(where), control_(fs::path(where).concat(".control")) {
  fs::create_directories(backing);
  fs::create_directory(path);
  fs::create_directory(control_);
  if (HeldWriteFsUnavailable().empty()) {
    std::vector<std::string> command = {SPLICANT_HELD_WRITE_FS,
                                        fs::absolute(backing).string(),
                                        path.string(),
                                        fs::absolute(control_).string(),
                                        name,
                                        std::to_string(hold_from)};
    if (hold_read != 0)
      command.push_back(hold_read == 2 ? "read2" : "read");
    mounted = Run(command) == 0;
  }
}

HeldWriteFs::~HeldWriteFs() {
  Release();
  if (mounted)
    umount2(path.c_str(), MNT_DETACH);
}

bool HeldWriteFs::WaitUntilHeld(int64_t& offset, int64_t& size) const {
  return WaitFor([&] {
    std::istringstream said(ReadFile(control_ / "held"));
    return static_cast<bool>(said >> offset >> size);
  });
}

void HeldWriteFs::Release() {
  WriteFile(control_ / "release", "");
}

std::string HeldWriteFsUnavailable() {
  if (std::string(SPLICANT_HELD_WRITE_FS).empty())
    return "needs libfuse3 (libfuse3-dev, found by pkg-config) for the tests' own FUSE file system";
  if (!fs::exists("/dev/fuse"))
    return "needs /dev/fuse for a FUSE file system";
  return "";
}

namespace {

// The output of a program found on the PATH, its first line; empty when it fails.
std::string FirstLine(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr)
    return "";
  char line[256] = "";
  if (fgets(line, sizeof line, p) == nullptr)
    line[0] = '\0';
  if (pclose(p) != 0)
    return "";
  return std::string(line, strcspn(line, "\n"));
}

// True when this kernel can mount `type`: built in, or a module it can load.
bool KernelMounts(const std::string& type, const std::string& module_dir) {
  if (ReadFile("/proc/filesystems").find("\t" + type + "\n") != std::string::npos)
    return true;
  struct utsname system;
  return uname(&system) == 0 &&
         fs::exists(fs::path("/lib/modules") / system.release / "kernel/fs" / module_dir);
}

struct ImageFsKind {
  const char* name;
  const char* mkfs;    // with the image's name after it
  const char* driver;  // a FUSE driver's program, null for the kernel's own
  const char* package;
  const char* type = nullptr;    // the kernel's name of it, for its own
  const char* module = nullptr;  // its module's directory below kernel/fs, for the kernel's own
};

ImageFsKind KindOf(ImageFs fs) {
  switch (fs) {
    case ImageFs::kXfs:
      return {.name = "xfs",
              .mkfs = "mkfs.xfs -q -f",
              .driver = nullptr,
              .package = "xfsprogs",
              .type = "xfs",
              .module = "xfs"};
    case ImageFs::kVfat:
      return {.name = "vfat",
              .mkfs = "mkfs.vfat",
              .driver = nullptr,
              .package = "dosfstools",
              .type = "vfat",
              .module = "fat"};
    case ImageFs::kExt4:
      return {.name = "ext4",
              .mkfs = "mkfs.ext4 -q -F",
              .driver = nullptr,
              .package = "e2fsprogs",
              .type = "ext4",
              .module = "ext4"};
    case ImageFs::kBtrfs:
      return {.name = "btrfs",
              .mkfs = "mkfs.btrfs -q -f",
              .driver = nullptr,
              .package = "btrfs-progs",
              .type = "btrfs",
              .module = "btrfs"};
    case ImageFs::kExfatFuse:
      return {.name = "exfat_fuse",
              .mkfs = "mkfs.exfat",
              .driver = "mount.exfat-fuse",
              .package = "exfat-fuse and exfatprogs"};
    case ImageFs::kFatFuse:
      return {.name = "fusefat",
              .mkfs = "mkfs.vfat",
              .driver = "fusefat",
              .package = "fusefat and dosfstools"};
    case ImageFs::kNtfsFuse:
      return {
          .name = "ntfs_3g", .mkfs = "mkntfs -F -q -f", .driver = "ntfs-3g", .package = "ntfs-3g"};
  }
  return {};
}

}  // namespace

std::string ImageFsName(ImageFs fs) {
  return KindOf(fs).name;
}

std::string ImageUnavailable(ImageFs fs) {
  ImageFsKind kind = KindOf(fs);
  std::string mkfs(kind.mkfs, strcspn(kind.mkfs, " "));
  if (!OnPath(mkfs) || (kind.driver != nullptr && !OnPath(kind.driver)))
    return std::string("needs ") + kind.package + " for " + kind.name;
  if (!fs::exists("/dev/loop-control"))
    return std::string("needs loop devices for ") + kind.name;
  if (kind.driver != nullptr) {
    if (!fs::exists("/dev/fuse"))
      return std::string("needs /dev/fuse for ") + kind.name;
    return "";
  }
  if (KernelMounts(kind.type, kind.module))
    return "";
  return std::string("this kernel cannot mount ") + kind.name + " (neither built in nor a module)";
}

ImageMount::ImageMount(ImageFs fs, const fs::path& image, const fs::path& where, int mib)
    : path(where) {
  ImageFsKind kind = KindOf(fs);
  WriteFile(image, "");
  fs::resize_file(image, static_cast<uintmax_t>(mib) << 20);
  fs::create_directory(path);
  if (system((std::string(kind.mkfs) + " " + image.string() + " >/dev/null 2>&1").c_str()) != 0)
    return;
  switch (fs) {
    case ImageFs::kXfs:
    case ImageFs::kVfat:
    case ImageFs::kExt4:
    case ImageFs::kBtrfs:
      mounted = Run({"mount", "-t", kind.type, "-o", "loop", image.string(), path.string()}) == 0;
      break;
    case ImageFs::kExfatFuse:
      // A FUSE file system of blocks: it reads a block device, never a plain file.
      loop.emplace(image);
      mounted = !loop->device.empty() && Run({kind.driver, loop->device, path.string()}) == 0;
      break;
    case ImageFs::kFatFuse:
      mounted = Run({kind.driver, "-o", "rw+", image.string(), path.string()}) == 0;
      break;
    case ImageFs::kNtfsFuse:
      mounted = Run({kind.driver, image.string(), path.string()}) == 0;
      break;
  }
}

ImageMount::~ImageMount() {
  // The loop device goes after this; one still held by its driver goes once the driver lets it go.
  if (mounted)
    umount2(path.c_str(), MNT_DETACH);
}

Loop::Loop(const fs::path& backing) {
  device = FirstLine("losetup -f --show " + backing.string());
}

Loop::~Loop() {
  if (!device.empty()) {
    EXPECT_EQ(system(("losetup -d " + device).c_str()), 0);
  }
}

namespace {

struct DiskFsKind {
  const char* name;
  const char* mkfs;  // with the device's name after it
  const char* check;
  const char* package;
};

// The check is the file system's own: e2fsck repairs what it finds after replaying the journal;
// xfs_repair does not replay the log, which a mount does, so the disk is mounted and unmounted
// first and xfs_repair then only looks (-n), a finding counting as a failure.
DiskFsKind KindOf(DiskFs fs) {
  switch (fs) {
    case DiskFs::kExt4:
      // Discards fail on this disk, and inode tables zeroed later by the kernel would be writes
      // that no test made.
      return {.name = "ext4",
              .mkfs = "mkfs.ext4 -q -F -b 4096 -E nodiscard,lazy_itable_init=0,lazy_journal_init=0",
              .check = "fsck.ext4 -fy",
              .package = "e2fsprogs"};
    case DiskFs::kXfs:
      return {.name = "xfs",
              .mkfs = "mkfs.xfs -q -f -K",
              .check = "xfs_repair -n",
              .package = "xfsprogs"};
  }
  return {};
}

// The command's exit status, with what it wrote on both outputs in `said`.
int Say(const std::string& command, std::string& said) {
  said.clear();
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr)
    return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
    said.append(buffer, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Moves this process, once, into a mount namespace of its own whose mounts stay in it. Only a
// process of one thread can.
bool OwnMountNamespace() {
  static const bool done =
      unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return done;
}

// One line from `fd`, without its newline; empty when none comes within 30 seconds.
std::string LineFrom(int fd) {
  std::string line;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 100) <= 0)
      continue;
    char c;
    if (read(fd, &c, 1) != 1)
      return "";
    if (c == '\n')
      return line;
    line += c;
  }
  return "";
}

}  // namespace

std::string DiskFsName(DiskFs fs) {
  return KindOf(fs).name;
}

std::string VolatileDiskUnavailable(DiskFs fs) {
  DiskFsKind kind = KindOf(fs);
  if (std::string(SPLICANT_VOLATILE_DISK).empty())
    return "needs libfuse3 (libfuse3-dev, found by pkg-config) for the tests' own FUSE file system";
  if (!fs::exists("/dev/fuse"))
    return "needs /dev/fuse for a FUSE file system";
  if (!fs::exists("/dev/loop-control"))
    return "needs loop devices for a disk under a file system";
  std::string mkfs(kind.mkfs, strcspn(kind.mkfs, " "));
  std::string check(kind.check, strcspn(kind.check, " "));
  if (!OnPath(mkfs) || !OnPath(check))
    return std::string("needs ") + kind.package + " for " + kind.name;
  if (!KernelMounts(kind.name, kind.name))
    return std::string("this kernel cannot mount ") + kind.name +
           " (neither built in nor a module)";
  return "";
}

VolatileDisk::VolatileDisk(DiskFs fs, const fs::path& dir, int mib)
    : kind(fs),
      path(dir / "mounted"),
      image(dir / "disk" / "disk"),
      backing_(dir / "disk.image"),
      fuse_(dir / "disk") {
  fs::create_directories(path);
  fs::create_directories(fuse_);
  WriteFile(backing_, "");
  fs::resize_file(backing_, static_cast<uintmax_t>(mib) << 20);
  // A disk whose FUSE process ended fails its commands, rather than ending the test.
  signal(SIGPIPE, SIG_IGN);
  if (!OwnMountNamespace()) {
    Fail(std::string("no mount namespace of its own: ") + strerror(errno));
    return;
  }
  Start(true);
}

VolatileDisk::~VolatileDisk() {
  Stop();
}

bool VolatileDisk::Fail(const std::string& what) {
  if (problem.empty())
    problem = what;
  return false;
}

std::string VolatileDisk::Ask(const std::string& command) {
  std::string line = command + "\n";
  if (to_daemon_ < 0 ||
      write(to_daemon_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return "";
  return LineFrom(from_daemon_);
}

bool VolatileDisk::Start(bool make) {
  DiskFsKind k = KindOf(kind);
  int to[2], from[2];
  if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0)
    return Fail("no pipe");
  daemon_ = fork();
  if (daemon_ == 0) {
    // Whatever ends the test ends its commands: the FUSE process then lets the file systems go
    // and ends (it is not killed with the test, which could leave them waiting for it).
    dup2(to[0], STDIN_FILENO);
    dup2(from[1], STDOUT_FILENO);
    execl(SPLICANT_VOLATILE_DISK, SPLICANT_VOLATILE_DISK, fs::absolute(backing_).c_str(),
          fs::absolute(fuse_).c_str(), fs::absolute(path).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to[0]);
  close(from[1]);
  to_daemon_ = to[1];
  from_daemon_ = from[0];
  if (daemon_ < 0 || LineFrom(from_daemon_) != "mounted")
    return Fail("the FUSE file system did not mount");
  if (!AttachLoop())
    return false;
  std::string said;
  if (make) {
    if (Say(std::string(k.mkfs) + " " + device_, said) != 0)
      return Fail(std::string(k.mkfs) + " failed: " + said);
  } else {
    if (kind == DiskFs::kXfs) {
      if (Run({"mount", "-t", k.name, device_, path.string()}) != 0)
        return Fail("the log could not be replayed by a mount");
      umount2(path.c_str(), 0);
    }
    int status = Say(std::string(k.check) + " " + device_, check_said);
    // e2fsck's 1 is errors corrected: after a cut that is the superblock's counts of free blocks
    // and inodes, which ext4 does not journal and e2fsck counts again. Anything worse fails.
    if (status != 0 && !(kind == DiskFs::kExt4 && status == 1))
      return Fail(std::string(k.check) + " exited with " + std::to_string(status));
  }
  mounted = Run({"mount", "-t", k.name, device_, path.string()}) == 0;
  return mounted || Fail("the file system did not mount");
}

// The loop device is attached as losetup would attach it, but letting itself go (autoclear)
// from the start, when nothing holds it any longer: when this goes, or when the test ends,
// however it ends. A loop device that another attached between the look for a free one and
// the attaching is not taken; the next free one is.
bool VolatileDisk::AttachLoop() {
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
  for (int tries = 0; control >= 0 && file >= 0 && tries < 100 && held_ < 0; ++tries) {
    int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0)
      break;
    std::string device = "/dev/loop" + std::to_string(number);
    int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    loop_config config{};
    config.fd = static_cast<uint32_t>(file);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (fd >= 0 && ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      held_ = fd;
      device_ = device;
    } else if (fd >= 0) {
      close(fd);
    }
  }
  for (int fd : {control, file}) {
    if (fd >= 0)
      close(fd);
  }
  return held_ >= 0 || Fail("no loop device over " + image.string());
}

void VolatileDisk::Stop() {
  if (mounted)
    umount2(path.c_str(), MNT_DETACH);
  mounted = false;
  if (held_ >= 0)
    close(held_);
  held_ = -1;
  if (!device_.empty()) {
    // It is not detached again: by now the device may be another's.
    const fs::path over =
        fs::path("/sys/block") / fs::path(device_).filename() / "loop" / "backing_file";
    const std::string ours = fs::absolute(image).string() + "\n";
    if (!WaitFor([&] { return ReadFile(over) != ours; }))
      Fail("the loop device " + device_ + " was not let go");
    device_.clear();
  }
  if (daemon_ > 0) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(daemon_) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0)
        peak_kib = std::max<int64_t>(peak_kib, std::stoll(line.substr(6)));
    }
    umount2(fuse_.c_str(), MNT_DETACH);
    int ended = 0;
    if (!WaitFor([&] { return waitpid(daemon_, &ended, WNOHANG) == daemon_; })) {
      kill(daemon_, SIGKILL);
      waitpid(daemon_, &ended, 0);
    }
    daemon_ = -1;
  }
  for (int* fd : {&to_daemon_, &from_daemon_}) {
    if (*fd >= 0)
      close(*fd);
    *fd = -1;
  }
}

bool VolatileDisk::Cut(uint64_t seed) {
  std::istringstream answer(Ask("cut " + std::to_string(seed)));
  std::string word;
  return (answer >> word >> kept >> dropped && word == "cut") || Fail("the disk was not cut");
}

int64_t VolatileDisk::Dirty() {
  std::istringstream answer(Ask("stats"));
  std::string word;
  int64_t blocks = -1;
  return answer >> word >> blocks && word == "dirty" ? blocks : -1;
}

bool VolatileDisk::Remount() {
  Stop();
  return Start(false) && problem.empty();
}

ToolLock::ToolLock(const fs::path& path, bool exclusive, int64_t start, int64_t length)
    : fd(open(path.c_str(), O_RDWR | O_CLOEXEC)) {
  if (fd < 0)
    return;
#if SPLICANT_HAVE_OFD_LOCKS
  struct flock lock {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  held = fcntl(fd, F_OFD_SETLK, &lock) == 0;
#else
  (void)start;
  (void)length;
  held = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
#endif
}

ToolLock::~ToolLock() {
  Release();
}

void ToolLock::Release() {
  if (fd >= 0)
    close(fd);
  fd = -1;
}

Feeder::Feeder(int fd, std::string bytes, std::function<void()> before_close) {
  signal(SIGPIPE, SIG_IGN);
  thread_ = std::thread([fd, bytes = std::move(bytes), before_close = std::move(before_close)] {
    for (size_t done = 0; fd >= 0 && done < bytes.size();) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0)
        break;
      done += static_cast<size_t>(n);
    }
    if (before_close)
      before_close();
    if (fd >= 0)
      close(fd);
  });
}

Feeder::~Feeder() {
  Join();
}

void Feeder::Join() {
  if (thread_.joinable())
    thread_.join();
}

bool WriteDurably(const fs::path& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  bool kept = true;
  for (size_t done = 0; kept && done < bytes.size();) {
    ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    kept = n > 0;
    done += kept ? static_cast<size_t>(n) : 0;
  }
  kept = fsync(fd) == 0 && kept;
  kept = close(fd) == 0 && kept;
  int dir = open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  kept = dir >= 0 && fsync(dir) == 0 && kept;
  if (dir >= 0)
    close(dir);
  return kept;
}

std::vector<std::string> PassingNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(".splicant-", 0) == 0)
      names.push_back(name);
  }
  return names;
}

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void MakeLarge(const fs::path& path, int mib) {
  std::string block(1 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : block)
    c = static_cast<char>(random());
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < mib; ++i) {
    block[0] = static_cast<char>(i);
    ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  }
  close(fd);
}

int64_t UsedBytes(const fs::path& mount) {
  struct statvfs vfs;
  if (statvfs(mount.c_str(), &vfs) != 0)
    return 0;
  return static_cast<int64_t>((vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize);
}

bool WaitUntilHolding(const fs::path& mount, int64_t bytes) {
  return WaitFor([&] { return UsedBytes(mount) > bytes; });
}
