#include "scratch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

VfatMount::VfatMount(const fs::path& image, const fs::path& where, int mib) : path(where) {
  WriteFile(image, "");
  fs::resize_file(image, static_cast<uintmax_t>(mib) << 20);
  fs::create_directory(path);
  mounted = Run({"mkfs.vfat", image.string()}) == 0 &&
            Run({"mount", "-t", "vfat", "-o", "loop", image.string(), path.string()}) == 0;
}

VfatMount::~VfatMount() {
  if (mounted)
    umount2(path.c_str(), MNT_DETACH);
}

std::string VfatUnavailable() {
  if (!OnPath("mkfs.vfat"))
    return "needs mkfs.vfat (dosfstools) for a FAT file system";
  if (!fs::exists("/dev/loop-control"))
    return "needs loop devices for a FAT file system";
  if (ReadFile("/proc/filesystems").find("\tvfat\n") != std::string::npos)
    return "";
  struct utsname system;
  if (uname(&system) == 0 &&
      fs::exists(fs::path("/lib/modules") / system.release / "kernel/fs/fat"))
    return "";
  return "this kernel cannot mount vfat (neither built in nor a module)";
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

bool WaitUntilHolding(const fs::path& mount, int64_t bytes) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    struct statvfs vfs;
    if (statvfs(mount.c_str(), &vfs) == 0 &&
        static_cast<int64_t>((vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize) > bytes) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}
