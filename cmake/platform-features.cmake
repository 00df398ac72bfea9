# What the POSIX platform layer may use beyond POSIX itself. Each call that makes a copy faster or
# a fresh file safer is looked for here, the call itself, and handed to the code as a
# SPLICANT_HAVE_* definition of 1 or 0; without it the layer takes its plain POSIX way.
# SPLICANT_PORTABLE turns every one of them off, so that the plain ways can be built and tested on
# a system that has them all.
#
# The definitions travel on the interface target splicant_features, which the tool's library and
# the tests that must know what the binary does both link.
add_library(splicant_features INTERFACE)
if(WIN32)
  return()
endif()

include(CheckCXXSourceCompiles)
include(CheckCXXSymbolExists)

set(splicant_feature_names
  O_TMPFILE             # a file without a name, linked in once complete
  RENAMEAT2             # a rename that never replaces (Linux)
  RENAMEX_NP            # a rename that never replaces (macOS)
  COPY_FILE_RANGE       # a copy inside the system
  SEEK_DATA             # where the holes of a sparse file are
  FIEMAP                # which blocks a file holds, preallocated ones too (Linux)
  OFD_LOCKS             # record locks of the open file, not of the process
  TEE                   # a look at the next byte of a pipe
  FDATASYNC             # a flush of the data without the times
  F_FULLFSYNC           # a flush that reaches the medium itself (macOS)
  STATFS_TYPE           # which kind of file system a file is on
  CLONE_RANGE           # blocks of one file shared into another (Linux)
  PUNCH_HOLE            # space in the middle of a file given back (Linux)
  TIOCGWINSZ            # the width of a terminal
  GETVERSION            # a file's generation, which changes when its inode is used again (Linux)
  STATX                 # a file's birth time (Linux)
  ATOMIC_WRITE)         # a write that lands whole or not at all, and how large one may be (Linux)

if(SPLICANT_PORTABLE)
  foreach(feature IN LISTS splicant_feature_names)
    set(SPLICANT_HAVE_${feature} 0)
  endforeach()
  message(STATUS "splicant: portable POSIX layer (no system-specific call)")
else()
  # The C library declares the calls beyond POSIX only on request.
  set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles([[
    #include <fcntl.h>
    #include <unistd.h>
    int main() {
      int fd = open(".", O_TMPFILE | O_RDWR, 0666);
      return linkat(fd, "", AT_FDCWD, "x", AT_EMPTY_PATH) + linkat(AT_FDCWD, "/proc/self/fd/3", AT_FDCWD, "x", AT_SYMLINK_FOLLOW);
    }]] SPLICANT_HAVE_O_TMPFILE)
  check_cxx_source_compiles([[
    #include <fcntl.h>
    #include <stdio.h>
    int main() { return renameat2(AT_FDCWD, "a", AT_FDCWD, "b", RENAME_NOREPLACE); }
  ]] SPLICANT_HAVE_RENAMEAT2)
  check_cxx_source_compiles([[
    #include <stdio.h>
    int main() { return renamex_np("a", "b", RENAME_EXCL); }
  ]] SPLICANT_HAVE_RENAMEX_NP)
  check_cxx_source_compiles([[
    #include <unistd.h>
    int main() {
      off_t in = 0, out = 0;
      return static_cast<int>(copy_file_range(0, &in, 1, &out, 1, 0));
    }]] SPLICANT_HAVE_COPY_FILE_RANGE)
  check_cxx_source_compiles([[
    #include <unistd.h>
    int main() { return static_cast<int>(lseek(0, 0, SEEK_DATA) + lseek(0, 0, SEEK_HOLE)); }
  ]] SPLICANT_HAVE_SEEK_DATA)
  check_cxx_source_compiles([[
    #include <linux/fiemap.h>
    #include <linux/fs.h>
    #include <sys/ioctl.h>
    int main() {
      struct fiemap map {};
      return ioctl(0, FS_IOC_FIEMAP, &map) + static_cast<int>(FIEMAP_EXTENT_SHARED);
    }]] SPLICANT_HAVE_FIEMAP)
  check_cxx_source_compiles([[
    #include <fcntl.h>
    int main() {
      struct flock lock {};
      return fcntl(0, F_OFD_SETLKW, &lock);
    }]] SPLICANT_HAVE_OFD_LOCKS)
  check_cxx_source_compiles([[
    #include <fcntl.h>
    #include <unistd.h>
    int main() {
      int ends[2];
      return pipe2(ends, O_CLOEXEC) + static_cast<int>(tee(0, ends[1], 1, 0));
    }]] SPLICANT_HAVE_TEE)
  check_cxx_symbol_exists(fdatasync unistd.h SPLICANT_HAVE_FDATASYNC)
  check_cxx_symbol_exists(F_FULLFSYNC fcntl.h SPLICANT_HAVE_F_FULLFSYNC)
  check_cxx_source_compiles([[
    #include <sys/vfs.h>
    int main() {
      struct statfs fs;
      return fstatfs(0, &fs) + static_cast<int>(fs.f_type & 1);
    }]] SPLICANT_HAVE_STATFS_TYPE)
  check_cxx_source_compiles([[
    #include <linux/fs.h>
    #include <sys/ioctl.h>
    int main() {
      struct file_clone_range range {};
      return ioctl(1, FICLONERANGE, &range);
    }]] SPLICANT_HAVE_CLONE_RANGE)
  check_cxx_source_compiles([[
    #include <fcntl.h>
    int main() { return fallocate(0, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 1); }
  ]] SPLICANT_HAVE_PUNCH_HOLE)
  check_cxx_symbol_exists(TIOCGWINSZ sys/ioctl.h SPLICANT_HAVE_TIOCGWINSZ)
  check_cxx_source_compiles([[
    #include <linux/fs.h>
    #include <sys/ioctl.h>
    int main() {
      int generation = 0;
      return ioctl(0, FS_IOC_GETVERSION, &generation);
    }]] SPLICANT_HAVE_GETVERSION)
  check_cxx_source_compiles([[
    #include <fcntl.h>
    #include <sys/stat.h>
    int main() {
      struct statx born;
      return statx(0, "", AT_EMPTY_PATH, STATX_BTIME, &born) + static_cast<int>(born.stx_btime.tv_sec & 1);
    }]] SPLICANT_HAVE_STATX)
  # The question (statx's STATX_WRITE_ATOMIC) and the flag (RWF_ATOMIC) are newer than some C
  # libraries that have the calls: the layer asks through the raw call and spells both itself.
  check_cxx_source_compiles([[
    #include <fcntl.h>
    #include <sys/syscall.h>
    #include <sys/uio.h>
    #include <unistd.h>
    int main() {
      struct iovec part {};
      return static_cast<int>(syscall(SYS_statx, 0, "", AT_EMPTY_PATH, 0, nullptr) +
                              pwritev2(0, &part, 1, 0, RWF_DSYNC)) + O_DIRECT;
    }]] SPLICANT_HAVE_ATOMIC_WRITE)
  unset(CMAKE_REQUIRED_DEFINITIONS)
  unset(CMAKE_REQUIRED_QUIET)
endif()

set(splicant_found "")
foreach(feature IN LISTS splicant_feature_names)
  if(SPLICANT_HAVE_${feature})
    target_compile_definitions(splicant_features INTERFACE SPLICANT_HAVE_${feature}=1)
    list(APPEND splicant_found ${feature})
  else()
    target_compile_definitions(splicant_features INTERFACE SPLICANT_HAVE_${feature}=0)
  endif()
endforeach()
list(JOIN splicant_found " " splicant_found)
message(STATUS "splicant: system calls beyond POSIX: ${splicant_found}")
