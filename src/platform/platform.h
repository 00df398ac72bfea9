// The only door to the operating system. Everything the tool needs of files, the console and the
// process goes through these few calls; one source file per system implements them.
#ifndef SPLICANT_PLATFORM_PLATFORM_H_
#define SPLICANT_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Process set-up, called once before anything else: a closed standard output or a file-size
// limit must turn into failed calls the tool can report, not into a signal that ends it, and a
// standard stream that was not there at the start reads as the end of input or drops its text;
// no file the tool opens ever takes its place.
void PrepareProcess();

// The whole command-line text, where the system hands a program one text rather than a list of
// arguments (Windows); the caller splits it. Empty where the arguments arrive as a list.
std::optional<std::string> WholeCommandLine();

// The program's own file name without its directory. Filled in by PrepareProcess into storage of
// its own, so that reading it later needs no memory.
const char* ModuleName();

// Where a piece of the program lies, as an offset into the program's own image.
uint32_t CodeLocation(const void* address);

// Standard output. A failed write is not reported: the text is lost and the run goes on.
bool StdoutIsTerminal();
void WriteStdout(const char* data, size_t size);

// Standard error carries nothing but the progress of a long copy, and that only to a terminal.
bool StderrIsTerminal();
void WriteStderr(const char* data, size_t size);
// Seconds on a clock that only goes forward.
double MonotonicSeconds();

// Standard input, one byte at a time so that nothing past the answer line is taken from a reader
// that comes after. Returns the byte, or -1 at end of input or on an error.
int ReadStdinByte();
// Reads one more byte only when it is `expected`; any other byte stays in the input. Only a
// terminal cannot give a byte back: there that byte is taken all the same.
bool SkipStdinByte(int expected);

class File;
// What the implementation of each system knows of a File.
struct FileAccess;

// An open file. Move-only; closes on destruction if still open.
class File {
 public:
  File() = default;
  explicit File(intptr_t handle) : handle_(handle) {}
  File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.handle_;
      other.handle_ = kNone;
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }

  bool IsOpen() const { return handle_ != kNone; }
  // Closes now and says whether the system accepted the close (some file systems report a
  // failed write only here).
  bool Close();

 private:
  friend struct FileAccess;
  static constexpr intptr_t kNone = -1;
  intptr_t handle_ = kNone;
};

// True when a directory entry of this name exists and is not a directory. On POSIX systems a
// symbolic link is an entry of its own, whatever it points to; Windows takes wildcards here, so a
// pattern that matches a file counts as existing.
bool EntryExists(const std::string& name);

// Opens an existing file for reading and writing; never creates one.
File OpenExisting(const std::string& name);
// A destination that did not exist. It is written where nobody sees it half-written and gets its
// name only once complete, so a kill or a crash never leaves a partial file under that name.
struct FreshFile {
  File file;
  std::string name;     // the name it is to have, as given
  std::string passing;  // where it stands until then; empty when it has no name at all
};
// Creates the fresh destination for `name` in the directory `name` would be in: a file with no
// name where the system can create one and link it in later (known now, before anything is
// written), else under a passing name of the tool's own beside it, created exclusively. A kill
// may leave the passing name behind, never a file under `name`. Not open when neither works.
FreshFile CreateFresh(const std::string& name);
// Gives the fresh file its name with a step that never replaces: false, with nothing
// overwritten, when an entry of that name has appeared meanwhile.
bool Publish(FreshFile& fresh);
// Gives up a fresh file that will not be named: its passing name is removed, never `name`.
void Discard(FreshFile& fresh);
// True when `name` leads to `file` now: it was not renamed, replaced or removed since opening.
bool NameLeadsTo(const std::string& name, const File& file);
// Waits for, then takes, an exclusive lock on the whole file, advisory, released when the file is
// closed: two splices into one file take turns. True where the system has no such locks.
bool LockForWriting(const File& file);

// Size in bytes; false when the system cannot tell.
bool FileSize(const File& file, int64_t& size);
// Grows or shrinks the file to `size` bytes; a gap reads as zero bytes.
bool SetFileSize(const File& file, int64_t size);
// Makes a file system that reports failed writes only when a file is closed (NFS, FUSE, CIFS)
// report them now, while the file is still held; false when it reports one.
bool CheckDeferredWrites(const File& file);
// True for a device (a disk, a memory stick, /dev/null): it has the size it has and is never
// resized, and what is written to it is flushed before success is reported.
bool IsDevice(const File& file);
// Writes what the system still holds for the file out to the device. True also for a device
// that holds nothing back (/dev/null).
bool FlushToDevice(const File& file);
// True when both handles lead to the same file, through whatever names.
bool SameFile(const File& a, const File& b);

// Positional transfers. They return the count moved (0 at end of file for a read) or -1 on error,
// and may move fewer bytes than asked.
int64_t ReadAt(const File& file, void* buffer, size_t size, int64_t offset);
int64_t WriteAt(const File& file, const void* buffer, size_t size, int64_t offset);

// Lets the system copy between two files without the bytes passing through the process. Returns
// the count copied (0 when the source ends), or -1 when the system will not do it for these files,
// in which case the caller copies through a buffer.
int64_t CopyInSystem(const File& from, int64_t from_offset, const File& to, int64_t to_offset,
                     int64_t size);

// Interrupts (SIGINT, SIGTERM, SIGHUP; on Windows the console's Ctrl-C, Ctrl-Break and close
// events). By default they end the process at once, which is right wherever no file has been
// touched. While a destination is being written they are caught instead: the copy stops and
// undoes what it did, and then the process ends as the interrupt would have ended it.
void CatchInterrupts();
// True once an interrupt has been caught.
bool Interrupted();
// Back to the default; a caught interrupt now ends the process as it would have at once.
void ReleaseInterrupts();

// Where the data of a file lies, for copying sparse files without filling their holes.
// The start of the first data at or after `offset`, or -1 when only a hole follows up to the end.
// On a system or file system that cannot tell holes, everything is data: `offset` itself.
int64_t NextData(const File& file, int64_t offset);
// The start of the first hole at or after `offset` (the end of the file counts as one), or the
// largest offset when the system cannot tell.
int64_t NextHole(const File& file, int64_t offset);
// Lets a fresh destination hold holes where its source does, on a system where a file holds none
// unless asked to. False when it was asked and refused.
bool MarkSparseLike(const File& source, const File& fresh);

}  // namespace platform

#endif  // SPLICANT_PLATFORM_PLATFORM_H_
