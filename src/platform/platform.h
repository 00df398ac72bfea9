// The only door to the operating system. Everything the tool needs of files, the console and the
// process goes through these few calls; one source file per system implements them.
#ifndef SPLICANT_PLATFORM_PLATFORM_H_
#define SPLICANT_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Process set-up, called once before anything else. What the system would otherwise do on its
// own turns into failed calls the tool can report: a closed standard output or a file-size limit
// (POSIX: signals that end the process), a drive without a medium (Windows: a dialog box). A
// standard stream that was not there at the start reads as the end of input or drops its text;
// no file the tool opens ever takes its place.
void PrepareProcess();

// The whole command-line text, where the system hands a program one text rather than a list of
// arguments (Windows); the caller splits it. Empty where the arguments arrive as a list.
std::optional<std::string> WholeCommandLine();

// The program's own file name without its directory, for the unhandled-error report, in storage
// of its own, so that a report of exhausted memory needs no memory: Windows looks it up in
// PrepareProcess, POSIX systems on the first call.
const char* ModuleName();

// Standard output. A failed write is not reported: the text is lost and the run goes on.
bool StdoutIsTerminal();
void WriteStdout(const char* data, size_t size);

// Whether standard input is a terminal (on Windows, a console), where a person types the answer.
bool StdinIsTerminal();

// Standard error carries words for a person at a terminal only: progress, a wait, a cause.
bool StderrIsTerminal();
void WriteStderr(const char* data, size_t size);
// The width of the terminal standard error shows on, in columns, asked anew each time (it changes
// when the window does); 0 when it cannot be told.
int StderrColumns();
// Seconds on a clock that only goes forward.
double MonotonicSeconds();
// Waits about this long; an interrupt may end the wait early.
void Sleep(int milliseconds);

// The system's error code of the last call that failed here, and its text in the system's own
// words, cut to fit `room` bytes (at least 1) with a closing zero byte.
int LastError();
void ErrorText(int error, char* out, size_t room);
// What an error code means, where the tool tells it apart: a file grown past the largest the file
// system holds; a name that some entry already has.
bool IsFileTooLarge(int error);
bool IsNameTaken(int error);
// The largest file this process may write, in bytes, where the system sets it a limit (POSIX:
// RLIMIT_FSIZE, `ulimit -f`); -1 where it has none.
int64_t FileSizeLimit();

// Standard input, one byte at a time so that nothing past the answer line is taken from a reader
// that comes after. Returns the byte, or -1 at end of input or on an error. While interrupts are
// held back (CatchInterrupts) one ends the wait for the byte at once: -1, and Interrupted().
int ReadStdinByte();
// Reads one more byte only when it is `expected`; any other byte stays in the input. An input
// that can neither be looked into nor repositioned (a terminal, a socket) cannot give a byte
// back: there that byte is taken all the same.
bool SkipStdinByte(int expected);

class File;
// What the implementation of each system knows of a File.
struct FileAccess;

// An open file. Move-only; closes on destruction if still open.
class File {
 public:
  File() = default;
  explicit File(intptr_t handle) : handle_(handle) {}
  File(File&& other) noexcept : handle_(other.handle_), known_(other.known_) {
    other.handle_ = kNone;
    other.known_ = {};
  }
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.handle_;
      known_ = other.known_;
      other.handle_ = kNone;
      other.known_ = {};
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
  // What the system once said of the file the handle leads to that holds as long as it is open
  // (which file it is, the file system it is on): each system's code keeps there what it asked,
  // so that it asks once. Gone with the handle.
  struct Known {
    uint64_t identity[4] = {};
    bool has_identity = false;
    uint64_t file_system = 0;
    bool has_file_system = false;
    bool misplaces_going_back = false;  // an access that goes back lands elsewhere (posix.cc)
    bool has_misplaces = false;
    int64_t own_end = 0;  // where the last write through the handle itself ended (posix.cc)
  };
  intptr_t handle_ = kNone;
  mutable Known known_;
};

// True when a directory entry of this name exists and is not a directory. On POSIX systems a
// symbolic link is an entry of its own, whatever it points to; Windows takes wildcards here, so a
// pattern that matches a file counts as existing.
bool EntryExists(const std::string& name);

// True when `name` leads to a directory, through symbolic links too.
bool IsDirectory(const std::string& name);

// Opens an existing file for reading and writing; never creates one.
File OpenExisting(const std::string& name);
// True when an existing file of this name would let this process read it, asked after it could
// not be opened for reading and writing, to tell which of the two was refused.
bool Readable(const std::string& name);
// A destination that did not exist. It is written where nobody sees it half-written and gets its
// name only once complete, so a kill or a crash never leaves a partial file under that name; on a
// file system that can give a name neither by a link nor by a rename that never replaces (exFAT
// and FAT through their FUSE drivers), it is written under the name itself.
struct FreshFile {
  File file;
  std::string name;         // the name it is to have, as given
  std::string passing;      // where it stands until then; empty when it has no name at all
  bool under_name = false;  // it stands under `name` itself, created there exclusively
};
// Creates the fresh destination for `name` in the directory `name` would be in: a file with no
// name where the system can create one and link it in later (known now, before anything is
// written), else under a passing name of the tool's own beside it, created exclusively, where
// that name can later become `name` without replacing anything. A kill may leave the passing name
// behind, never a file under `name`. Where it cannot become `name` so, the file is created as
// `name` exclusively (`under_name`): a kill may then leave it there, partly written. With
// `unnamed_only`, only a file with no name will do. Not open when none of these works. With
// `held`, one that would stand under `name` is not made yet: it comes back not open, with
// `under_name` set, so that the caller can first make what a kill must leave beside it, and
// MakeUnderName makes it then.
FreshFile CreateFresh(const std::string& name, bool unnamed_only = false, bool held = false);
// Makes the held fresh file (CreateFresh) under its name, exclusively; false, with LastError
// saying why, where it cannot be made (another entry took the name meanwhile).
bool MakeUnderName(FreshFile& fresh);
// Gives the fresh file its name with a step that never replaces: false, with nothing
// overwritten, when an entry of that name has appeared meanwhile.
bool Publish(FreshFile& fresh);
// Gives up a fresh file that will not be named: its passing name is removed, never `name`, unless
// the file stands under `name` itself and the name still leads to it. False when what was the
// tool's own could not be removed. On POSIX systems the file is closed before a name of it goes
// (a FUSE driver would keep it otherwise); the caller's other handles of it are closed first.
bool Discard(FreshFile& fresh);
// True when `name` leads to `file` now: it was not renamed, replaced or removed since opening.
bool NameLeadsTo(const std::string& name, const File& file);
// An exclusive lock on the whole file, every offset from 0 up, released when the file is closed:
// two splices into one file take turns, and neither writes while another program holds a lock on
// any part of it. Advisory on POSIX systems; on Windows it binds this handle's reads and writes
// too, so a splice within one file reads through the handle that holds the lock. Never waits:
// kBusy while another holds a lock that conflicts. kTaken also where the file or its file system
// has no locks.
enum class Lock { kTaken, kBusy, kFailed };
Lock TryLockForWriting(const File& file);
// The same lock, telling also whether the file system has none at all (kTaken then, with
// `no_locks` set): nothing there keeps two writers of the file apart, which a run that finds a
// journal must know before it takes the journal's writer for gone.
Lock TryLockForWriting(const File& file, bool& no_locks);

// Size in bytes; false when the system cannot tell. A device that has no size (a terminal, NUL,
// /dev/null) gives 0.
bool FileSize(const File& file, int64_t& size);
// The size of a device that has one (a disk, a partition, a memory stick); false for anything
// else.
bool DeviceSize(const File& file, int64_t& size);
// What one look at an open file tells: FileSize, DeviceSize, IsDevice and IsStream at once, for
// a caller that needs several of them at one point. False when the system cannot tell.
struct FileFacts {
  int64_t size = 0;          // as FileSize gives it
  int64_t device_size = -1;  // as DeviceSize gives it; -1 where it gives none
  bool device = false;       // as IsDevice
  bool stream = false;       // as IsStream
};
bool Examine(const File& file, FileFacts& facts);
// A second handle of the same open file; not open when the system refuses one.
File Duplicate(const File& file);
// False where closing a handle of the file surely reports nothing that its writes did not (a
// local file system known to keep no write back until then); true wherever it may (NFS, FUSE,
// CIFS), and wherever that cannot be told.
bool CloseMayReport(const File& file);
// Grows or shrinks the file to `size` bytes; a gap reads as zero bytes.
bool SetFileSize(const File& file, int64_t size);
// True for a device (a disk, a memory stick, /dev/null): it has the size it has and is never
// resized, and what is written to it is flushed before success is reported.
bool IsDevice(const File& file);
// Writes what the system still holds for the file out to the device. True also for a device
// that holds nothing back (/dev/null).
bool SyncToDevice(const File& file);
// Whether a write that lies within one page of a file is done whole or not at all when the
// process is killed: the system looks for a kill between pages, never inside one (Linux).
bool WritesWithinAPageWhole();
// Whether two handles lead to the same data, through whatever names. kMaybeSame where the system
// cannot prove them apart: a file system stacked on another (an overlay, FUSE) or reached over a
// network can show one file under two identities, and two nodes of one disk (a whole disk and
// its partition) share bytes.
enum class Relation { kDistinct, kSame, kMaybeSame };
Relation Relate(const File& a, const File& b);

// Positional transfers. They return the count moved (0 at end of file for a read) or -1 on error,
// and may move fewer bytes than asked.
int64_t ReadAt(const File& file, void* buffer, size_t size, int64_t offset);
int64_t WriteAt(const File& file, const void* buffer, size_t size, int64_t offset);

// Lets the system copy between two files without the bytes passing through the process. Returns
// the count copied (0 when the source ends), or -1 when the system will not do it for these files,
// in which case the caller copies through a buffer.
int64_t CopyInSystem(const File& from, int64_t from_offset, const File& to, int64_t to_offset,
                     int64_t size);

// Where CopyInSystem may write into `to`. On a file system that shares blocks between files (xfs,
// btrfs) the system's copy hands the destination the source's blocks in place of its own, and the
// space the file held there is freed: a preallocated image would lose its reservation, and a
// later write there could meet a full disk. So it may copy only where the destination holds no
// blocks of its own (a hole, past its end, a fresh file) or where they are shared already; the
// caller writes over the blocks it holds. Where the system's copy gains nothing but speed (ext4),
// it is left out where it is the slower: into a hole or past the end, for a step of 1 MiB or more.
// Returns the length, from `offset` and at most `size` (at least 1), of the part that is all one
// way, and whether the system may copy there.
int64_t SystemCopySpan(const File& to, int64_t offset, int64_t size, bool& may);

// Interrupts: every signal that would end the process and can be caught (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGUSR1, SIGALRM and the like; not SIGPIPE or SIGXFSZ, which PrepareProcess
// turns into failed calls); on Windows the console's Ctrl-C, Ctrl-Break and close events. By
// default they end the process at once, which is right wherever no file has been touched. While
// a destination is being written they are held back instead (POSIX: blocked, and looked for
// among the pending signals; Windows: a console handler): the copy stops and undoes what it did,
// and then the process ends as the interrupt would have ended it (SIGQUIT with its core dump).
// One that was ignored, or blocked, when the tool started stays so and is no interrupt. Caught
// from the question on, an interrupt ends the wait for the answer (ReadStdinByte).
void CatchInterrupts();
// True once an interrupt has come while they are held back.
bool Interrupted();
// Back to the default; an interrupt that came now ends the process as it would have at once.
void ReleaseInterrupts();

// Where the data of a file lies, for copying sparse files without filling their holes.
// The start of the first data at or after `offset`, or -1 when only a hole follows up to the end.
// On a system or file system that cannot tell holes, everything is data: `offset` itself.
int64_t NextData(const File& file, int64_t offset);
// The start of the first hole at or after `offset` (the end of the file counts as one), or the
// largest offset when the system cannot tell.
int64_t NextHole(const File& file, int64_t offset);
// Whether bytes written to the file read as data to NextData at once, delayed allocation
// included, so that a hole where the file was written shows that another program cut it there
// and grew it again. False where the file system or the system cannot be told so.
bool WritesShowAsData(const File& file);
// Lets a fresh destination hold holes where its source does, on a system where a file holds none
// unless asked to. False when it was asked and refused.
bool MarkSparseLike(const File& source, const File& fresh);

// Keeping the bytes a run replaces, so that they can be put back.
//
// A temporary file for the bytes of `file`, the open file that `name` led to, on that file's own
// file system, where its blocks can be shared and no other disk fills: in the directory of the
// file itself (whatever links `name` went through), else in a directory of another mount of its
// file system (a file mounted alone in a directory of another one); in each without a name where
// the system makes such files, else under a passing name that goes at once. Where none of these
// can be made, and on a FUSE file system (which shares no blocks, and where a driver may keep a
// removed open file under a name of its own), in the scratch directory of CreateScratch. Gone
// when it is closed, after a kill too. Not open when none can be made; LastKeepingTries then says
// where it was tried.
File CreateKeeping(const File& file, const std::string& name);
// Where the last CreateKeeping tried to make its file and could not, in the order tried, each
// directory with the system's error code, for telling why the bytes could not be kept. `variable`
// is the environment variable that chose the directory, where one did ("$TMPDIR").
struct KeepingPlace {
  std::string directory;
  const char* variable = nullptr;
  int error = 0;
};
// Where it made its file, when it did, is `made` (its `error` 0): a place that then fills up or
// fails is named in turn.
struct KeepingTries {
  static constexpr int kMost = 4;  // those after are not noted
  KeepingPlace places[kMost];
  int count = 0;
  KeepingPlace made;
};
const KeepingTries& LastKeepingTries();
// Makes `to` share the blocks of `from` over [from_offset, from_offset + size), at `to_offset`,
// the range widened to whole blocks of the file system (and to the end of `from` where it reaches
// into its last block); the two offsets lie a multiple of 1 MiB apart. True only when the file
// system shared them all: one that cannot, or files on two of them, give false, and `to` may then
// hold part of the range.
bool ShareBlocks(const File& from, int64_t from_offset, const File& to, int64_t to_offset,
                 int64_t size);
// Gives back the space of [offset, offset + size), which then reads as zeros; the size stays.
// False where the file system cannot.
bool PunchHole(const File& file, int64_t offset, int64_t size);

// Journals: the bytes a run replaces, kept in a file of their own beside the file it patches,
// under a name anyone can see, so that a kill or a power cut of the writer leaves them for the
// next run to put back.
//
// The journal's path for the open file `file`, opened as `name`: ".NAME.splicant-journal" in the
// directory of the path the file stands at now (every link resolved, as the system tells it, else
// as `name` resolves), NAME that path's last part. Empty where no path leads to the file, or where
// the journal's last part would be longer than a directory entry may be.
std::string JournalPath(const File& file, const std::string& name);
// The journal's path for `name` before the file is opened, for the look of the next run: in the
// directory of `name` itself, and through a symbolic link only where `name`'s last part is one
// (one readlink, resolved as JournalPath resolves it). Empty where no path leads to it; one too
// long for its directory's entries is given, and opens as a journal that is not there.
std::string JournalPathFor(const std::string& name);
// False where a journal at `path` (JournalPathFor's) is sure not to be made for `file`: no path,
// a directory this process may not write into (read-only, or not its own to write), or one on
// another device than the file (a name that leads through another mount). True where it may be,
// which only making it tells for sure.
bool JournalMayStand(const std::string& path, const File& file);
// Makes the journal `path`, only where nothing stands under that name (no link followed, none
// replaced), readable and writable by its owner alone whatever the umask: the bytes it keeps may
// be private. Not open where it cannot be made; LastError says why.
File CreateJournal(const std::string& path);
// Opens the journal `path` that another run left, for reading and writing, never through a
// symbolic link, never waiting (a FIFO planted there) and never taking a terminal. Not open where
// there is none (IsMissing(LastError())) or it cannot be opened.
File OpenJournal(const std::string& path);
// True where the error says that no file of that name exists.
bool IsMissing(int error);
// Whether `name` leads to a regular file, through symbolic links: asked before a file a journal
// stands beside is opened for writing, which a FIFO's writer or a device would feel.
bool LeadsToRegularFile(const std::string& name);
// Whether `journal` may be trusted with `file`'s bytes: a regular file on `file`'s own device,
// with one link, owned by the user running the tool, by `file`'s owner or by root, and writable
// by no one else. On a file system without owners and modes (FAT, exFAT and their FUSE drivers),
// the mount's settings stand for both: it is trusted where the mount gives its files to the user
// running the tool.
bool TrustJournal(const File& journal, const File& file);
// Removes the journal `path`, only while that name still leads to `journal`, which is closed
// first (a FUSE driver of a stick was seen to spin on a removed open file). False where it was
// not removed: the name leads elsewhere, or the system refused.
bool RemoveJournal(const std::string& path, File& journal);
// Writes the directory entries of the directory `path` is in out to the device, as a flush of a
// file does its bytes: a name made or removed there then outlasts a power cut.
bool SyncDirectoryOf(const std::string& path);
// A write that lands whole or not at all, across a kill and a power cut alike, in place of a
// journal for a run that lies within one such block of the file (Linux: xfs and the like, through
// RWF_ATOMIC). The size of the smallest block, a power of two the file system writes so, that
// lies on a multiple of its own size, covers [start, end) of `file` and ends at or before `limit`
// (the file's size); 0 where there is none, the file system or the system writes no such block,
// or cannot say.
int64_t AtomicWriteUnit(const File& file, int64_t start, int64_t end, int64_t limit);
// Writes the `size` bytes at `bytes`, which start on a page, to `offset` of `file` by one such
// write (`offset` and `size` as AtomicWriteUnit gives them), past the system's cache, on the
// medium when it returns. False where it failed: with `refused` set, the system would not write
// it so and nothing of it was written (the caller takes another way); otherwise all of it or
// none may have landed, and LastError says why.
bool WriteAtomically(const File& file, int64_t offset, const void* bytes, size_t size,
                     bool& refused);
// Which file `file` is, as far as a journal can tell it again after a kill or a power cut: its
// device and inode, and where the system gives them its generation (FS_IOC_GETVERSION) and its
// birth time, which change when an inode number is used again. `lasting` is false where inode
// numbers do not last across a remount (FAT, exFAT, FUSE): the journal's place beside the name
// and the file's sizes must then stand for its identity.
struct FileIdentity {
  uint64_t device = 0, inode = 0;
  uint64_t generation = 0;  // 0 where not given
  int64_t birth_seconds = 0;
  uint32_t birth_nanoseconds = 0;  // both 0 where not given
  bool lasting = true;
};
bool IdentifyFile(const File& file, FileIdentity& identity);
// The writer of a journal: the host it runs on, the boot of that host (a random id the system
// draws at each start; all zeros where it gives none) and its process id.
struct JournalWriter {
  char host[64] = {};
  unsigned char boot_id[16] = {};
  uint64_t process = 0;
};
JournalWriter ThisWriter();
// Whether the writer of a journal may still be running: the same host and boot, and a process of
// that id alive. True also where that cannot be told (no boot id), so that a live writer's journal
// is never taken for a dead one's.
bool MayStillRun(const JournalWriter& writer);

// Work beside the calling thread: a job run on a thread of its own where the system gives one,
// so that two passes of reading and hashing take two processors; else the job is done at once,
// within Run. The thread takes no signal (they reach the caller, which looks for them), and the
// job may read and write the bytes of a File the caller uses meanwhile (ReadAt, WriteAt), once
// Settle has been called for it, and nothing else of the program's state.
class Helper {
 public:
  Helper() = default;
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() { Wait(); }

  // Starts `job(context)`; a job still running is waited for first.
  void Run(void (*job)(void*), void* context);
  // Returns once the job has ended.
  void Wait();

 private:
  struct Thread;
  Thread* thread_ = nullptr;
};
// Asks the system now all it is asked of `file` at most once and kept in it (which file it is,
// the file system it is on, how accesses to it are made), so that calls made from a Helper's
// job at the same time as the caller's only read what is kept.
void Settle(const File& file);

// Streams: a source that can be read only once, front to back (a pipe, a FIFO, a socket, a
// character device such as a terminal or /dev/urandom). It has no size and no positions, so the
// tool takes the bytes it needs from it before anything is asked.
//
// Opens `name` for reading only when it leads to a stream: held open for writing too, a pipe or a
// FIFO would never reach its end, and a console refuses it. Not open when `name` leads to
// anything else, or cannot be opened for reading; the caller then opens it as any other file.
File OpenStream(const std::string& name);
// True for a stream.
bool IsStream(const File& file);
// Reads the next bytes of a stream. Returns the count read, 0 at its end, -1 on an error; may read
// fewer than asked, and never more.
int64_t ReadNext(const File& file, void* buffer, size_t size);
// A temporary file without a name, for the bytes of a stream too large to hold in memory: in
// $TMPDIR or /tmp (on Windows the user's temporary directory), gone when it is closed, after a
// kill or a crash too. Not open when none can be made.
File CreateScratch();
// Where CreateScratch makes its files, for telling why it could not: the directory, and the
// environment variable a person sets to choose another ("$TMPDIR", "%TMP%").
struct ScratchPlace {
  std::string directory;
  const char* variable;
};
ScratchPlace WhereScratchGoes();
// True when `file` is the very file standard input reads from: the same stream, or the same
// file or device (a file handed over as standard input and named as the source, as /dev/stdin
// or by its own name).
bool IsStandardInput(const File& file);
// From now on standard input reads as its end, whatever is left in it: a source that is
// standard input holds no answer, only the bytes of the run.
void EndStandardInput();

}  // namespace platform

#endif  // SPLICANT_PLATFORM_PLATFORM_H_
