// Win32 implementation of the platform layer.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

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

File Open(const std::string& name, DWORD disposition) {
  HANDLE handle =
      CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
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
  return Open(name, CREATE_NEW);
}

bool RemoveFile(const std::string& name) {
  return DeleteFileA(name.c_str()) != 0;
}

bool FileSize(const File& file, int64_t& size) {
  LARGE_INTEGER value;
  if (!GetFileSizeEx(Handle(file), &value))
    return false;
  size = value.QuadPart;
  return true;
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

}  // namespace platform
