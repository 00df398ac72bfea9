// Win32 implementation of the platform layer.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>

#include <cstring>

#include "platform/platform.h"

// Start of the program's own image, provided by the MinGW and Microsoft linkers.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace platform {

struct FileAccess {
  static HANDLE Handle(const File& file) { return reinterpret_cast<HANDLE>(file.handle_); }
};

namespace {

// Room for a file name without its directory (a path component is at most 255 characters).
char module_name[256] = "splicant.exe";

// A single ReadFile or WriteFile moves at most a DWORD's worth; the callers loop on short
// transfers anyway, so a round power of two keeps each call well inside that.
constexpr size_t kMaxTransfer = size_t{1} << 30;

HANDLE Handle(const File& file) {
  return FileAccess::Handle(file);
}

DWORD TransferSize(size_t size) {
  return static_cast<DWORD>(size < kMaxTransfer ? size : kMaxTransfer);
}

OVERLAPPED At(int64_t offset) {
  OVERLAPPED overlapped{};
  auto position = static_cast<uint64_t>(offset);
  overlapped.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
  overlapped.OffsetHigh = static_cast<DWORD>(position >> 32);
  return overlapped;
}

File Open(const std::string& name, DWORD disposition, DWORD extra_access = 0) {
  HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE | extra_access,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  // INVALID_HANDLE_VALUE is -1, the same as a File that is not open.
  return File(reinterpret_cast<intptr_t>(handle));
}

bool MoveTo(HANDLE handle, int64_t position, DWORD method) {
  LARGE_INTEGER distance;
  distance.QuadPart = position;
  return SetFilePointerEx(handle, distance, nullptr, method) != 0;
}

enum class Peek { kByte, kEnd, kUnknown };

// Looks at the next byte of a pipe without taking it. The end is reached when the writer has
// closed its end and nothing is left; a pipe that cannot be looked into (Wine, for one, does not
// peek into a pipe that came from the host system) gives kUnknown.
Peek PeekPipeByte(HANDLE pipe, unsigned char& c) {
  while (true) {
    DWORD peeked = 0;
    if (!PeekNamedPipe(pipe, &c, 1, &peeked, nullptr, nullptr))
      return GetLastError() == ERROR_BROKEN_PIPE ? Peek::kEnd : Peek::kUnknown;
    if (peeked == 1)
      return Peek::kByte;
    // An anonymous pipe has no waiting peek, so the writer is waited for in short sleeps. The
    // bytes of an answer line mostly arrive together, so this is seldom reached.
    Sleep(1);
  }
}

}  // namespace

void PrepareProcess() {
  // A drive without a medium or a failing disk must turn into a failed call, not into a dialog
  // box that waits for someone to click it.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);

  // Static, as the name it yields: a long path must not cost a large stack frame.
  static char path[32768];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  if (n == 0 || n >= sizeof path)
    return;  // failed, or cut short
  path[n] = '\0';
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/' || *p == ':')
      base = p + 1;
  }
  strncpy(module_name, base, sizeof module_name - 1);
  module_name[sizeof module_name - 1] = '\0';
}

std::optional<std::string> WholeCommandLine() {
  // The C runtime's argv follows its own quoting rules (backslash escapes among them); the tool
  // splits the line the system hands over by its own.
  return std::string(GetCommandLineA());
}

const char* ModuleName() {
  return module_name;
}

uint32_t CodeLocation(const void* address) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address) -
                               reinterpret_cast<uintptr_t>(&__ImageBase));
}

bool StdoutIsTerminal() {
  return GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR;
}

void WriteStdout(const char* data, size_t size) {
  // The handle itself, not the C runtime: the bytes go out as they are, CR LF included, with no
  // text-mode translation.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(out, data, TransferSize(size), &written, nullptr) || written == 0)
      return;
    data += written;
    size -= written;
  }
}

int ReadStdinByte() {
  unsigned char c;
  DWORD n = 0;
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) || n != 1)
    return -1;
  return c;
}

bool SkipStdinByte(int expected) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD type = GetFileType(in);
  // A pipe cannot take a byte back, so its next byte is looked at before it is taken.
  if (type == FILE_TYPE_PIPE) {
    unsigned char next;
    Peek peek = PeekPipeByte(in, next);
    if (peek == Peek::kEnd || (peek == Peek::kByte && next != expected))
      return false;
  }
  unsigned char c;
  DWORD n = 0;
  if (!ReadFile(in, &c, 1, &n, nullptr) || n != 1)
    return false;
  if (c == expected)
    return true;
  // Give the byte back where the input can be repositioned (a file); a console cannot.
  if (type == FILE_TYPE_DISK)
    MoveTo(in, -1, FILE_CURRENT);
  return false;
}

bool File::Close() {
  if (handle_ == kNone)
    return true;
  HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  handle_ = kNone;
  return CloseHandle(handle) != 0;
}

bool EntryExists(const std::string& name) {
  // FindFirstFile reports the directory entry itself, as lstat does. It also takes wildcards, so
  // a pattern that matches a file counts as existing.
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(name.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE)
    return false;
  FindClose(find);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

File OpenExisting(const std::string& name) {
  return Open(name, OPEN_EXISTING);
}

File CreateNew(const std::string& name) {
  // With the right to delete it through this handle, so that a failed splice removes exactly the
  // file it made, whatever its name leads to by then.
  return Open(name, CREATE_NEW, DELETE);
}

// The size of a disk or volume opened as a file (\\.\PhysicalDrive1, \\.\E:); false for a file.
bool DiskLength(HANDLE handle, int64_t& size) {
  GET_LENGTH_INFORMATION info;
  DWORD returned = 0;
  if (!DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info,
                       &returned, nullptr)) {
    return false;
  }
  size = info.Length.QuadPart;
  return true;
}

bool FileSize(const File& file, int64_t& size) {
  LARGE_INTEGER value;
  if (GetFileSizeEx(Handle(file), &value)) {
    size = value.QuadPart;
    return true;
  }
  if (DiskLength(Handle(file), size))
    return true;
  if (GetFileType(Handle(file)) == FILE_TYPE_CHAR) {
    size = 0;  // NUL, a console: no size
    return true;
  }
  return false;
}

bool CheckDeferredWrites(const File&) {
  // Windows reports failed writes to a network share at the write itself.
  return true;
}

bool SetFileSize(const File& file, int64_t size) {
  // The file pointer matters to nobody else (every transfer names its position), so it is left
  // where SetEndOfFile needs it.
  HANDLE handle = Handle(file);
  LARGE_INTEGER before;
  if (!GetFileSizeEx(handle, &before))
    return false;
  if (!MoveTo(handle, size, FILE_BEGIN))
    return false;
  if (SetEndOfFile(handle))
    return true;
  // A failed call must leave the file as it was; should the system have kept part of a growth
  // (a full volume, a network share), the file is cut back to its old size.
  LARGE_INTEGER after;
  if (GetFileSizeEx(handle, &after) && after.QuadPart != before.QuadPart &&
      MoveTo(handle, before.QuadPart, FILE_BEGIN)) {
    SetEndOfFile(handle);
  }
  return false;
}

bool SameFile(const File& a, const File& b) {
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!GetFileInformationByHandle(Handle(a), &ia) || !GetFileInformationByHandle(Handle(b), &ib)) {
    return false;
  }
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

int64_t ReadAt(const File& file, void* buffer, size_t size, int64_t offset) {
  OVERLAPPED at = At(offset);
  DWORD n = 0;
  if (!ReadFile(Handle(file), buffer, TransferSize(size), &n, &at)) {
    // A positioned read at or past the end fails with this code rather than reading nothing.
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return n;
}

int64_t WriteAt(const File& file, const void* buffer, size_t size, int64_t offset) {
  OVERLAPPED at = At(offset);
  DWORD n = 0;
  if (!WriteFile(Handle(file), buffer, TransferSize(size), &n, &at))
    return -1;
  return n;
}

int64_t CopyInSystem(const File&, int64_t, const File&, int64_t, int64_t) {
  // Windows has no call that copies a range between two open files; the caller's buffered copy
  // does it.
  return -1;
}

File CreateUnnamed(const std::string&) {
  // Windows gives every file a name from the start; the fresh destination is created under its
  // own name, exclusively, and removed through its handle when the splice fails.
  return File();
}

bool GiveName(const File&, const std::string&) {
  return false;
}

namespace {

bool Identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileInformationByHandle(handle, &info) != 0;
}

bool SameIdentity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

bool RemoveIfStill(const std::string&, const File& file) {
  // Deleted through the handle that made it: it goes when the handle is closed, and no other
  // file that may stand under the name by then is touched.
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(Handle(file), FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

bool NameLeadsTo(const std::string& name, const File& file) {
  // Opened for no access at all, just to learn what the name leads to now.
  HANDLE by_name =
      CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (by_name == INVALID_HANDLE_VALUE)
    return false;
  BY_HANDLE_FILE_INFORMATION a, b;
  bool same = Identity(by_name, a) && Identity(Handle(file), b) && SameIdentity(a, b);
  CloseHandle(by_name);
  return same;
}

bool LockForWriting(const File& file) {
  // Windows locks are mandatory: a lock on the data would make even this tool's own second
  // handle (a splice within one file) fail to read. Splices agree on one byte far past any end
  // instead, which no read or write ever touches.
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFEu;
  at.OffsetHigh = 0x7FFFFFFFu;
  if (LockFileEx(Handle(file), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at))
    return true;
  // A device or a file system without locks is no reason to refuse the splice.
  DWORD error = GetLastError();
  return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_PARAMETER;
}

bool IsDevice(const File& file) {
  int64_t size;
  return GetFileType(Handle(file)) == FILE_TYPE_CHAR || DiskLength(Handle(file), size);
}

bool FlushToDevice(const File& file) {
  if (FlushFileBuffers(Handle(file)))
    return true;
  // NUL and the console hold nothing back.
  DWORD error = GetLastError();
  return error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_HANDLE;
}

namespace {

volatile LONG interrupted = 0;
HANDLE undo_done = nullptr;
bool catching = false;

BOOL WINAPI OnControl(DWORD event) {
  InterlockedExchange(&interrupted, 1);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The process ends when this returns: give the copy time to stop and undo what it did.
    if (undo_done != nullptr)
      WaitForSingleObject(undo_done, 4000);
  }
  return TRUE;
}

}  // namespace

void CatchInterrupts() {
  undo_done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  catching = SetConsoleCtrlHandler(OnControl, TRUE) != 0;
}

bool Interrupted() {
  return InterlockedCompareExchange(&interrupted, 0, 0) != 0;
}

void ReleaseInterrupts() {
  if (!catching)
    return;
  catching = false;
  SetConsoleCtrlHandler(OnControl, FALSE);
  if (Interrupted()) {
    if (undo_done != nullptr)
      SetEvent(undo_done);
    // The status the system's own handler ends a process with on Ctrl-C.
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  }
}

namespace {

// The first allocated range of the file at or after `offset`: false when the file system cannot
// tell; `found` false when only unallocated space follows.
bool FirstAllocated(HANDLE handle, int64_t offset, FILE_ALLOCATED_RANGE_BUFFER& range,
                    bool& found) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle, &size))
    return false;
  found = false;
  if (offset >= size.QuadPart)
    return true;
  FILE_ALLOCATED_RANGE_BUFFER query;
  query.FileOffset.QuadPart = offset;
  query.Length.QuadPart = size.QuadPart - offset;
  DWORD returned = 0;
  if (!DeviceIoControl(handle, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, &range,
                       sizeof range, &returned, nullptr) &&
      GetLastError() != ERROR_MORE_DATA) {
    return false;
  }
  found = returned >= sizeof range;
  return true;
}

}  // namespace

int64_t NextData(const File& file, int64_t offset) {
  FILE_ALLOCATED_RANGE_BUFFER range;
  bool found;
  if (!FirstAllocated(Handle(file), offset, range, found))
    return offset;
  if (!found)
    return -1;
  return range.FileOffset.QuadPart > offset ? range.FileOffset.QuadPart : offset;
}

int64_t NextHole(const File& file, int64_t offset) {
  FILE_ALLOCATED_RANGE_BUFFER range;
  bool found;
  if (!FirstAllocated(Handle(file), offset, range, found))
    return INT64_MAX;
  if (!found || range.FileOffset.QuadPart > offset)
    return offset;
  // Allocated ranges come merged, so the first one ends at a hole or at the end of the file.
  return range.FileOffset.QuadPart + range.Length.QuadPart;
}

bool MarkSparseLike(const File& source, const File& fresh) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!Identity(Handle(source), info) || (info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) == 0)
    return true;
  DWORD returned = 0;
  return DeviceIoControl(Handle(fresh), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned,
                         nullptr) != 0;
}

}  // namespace platform
