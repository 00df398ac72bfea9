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
#include <cwchar>
#include <string_view>

#include "platform/platform.h"

namespace platform {

struct FileAccess {
  static HANDLE Handle(const File& file) { return reinterpret_cast<HANDLE>(file.handle_); }
};

namespace {

// Names are UTF-8 inside the tool and UTF-16 at the system, converted exactly both ways: never
// through the ANSI code page, whose best-fit mapping turns a character it lacks into a look-alike
// (a fullwidth quotation mark into a double quote, a fullwidth digit into a digit) or into '?'.
// A UTF-16 text may hold a surrogate without its partner; it becomes the three-byte form of its
// code unit (WTF-8), so that it comes back as it was.

// Room for a file name without its directory: a path component is at most 255 UTF-16 units, and
// each takes at most three bytes.
char module_name[3 * 255 + 1] = "splicant.exe";

// Calls `put` with the UTF-8 bytes of `size` UTF-16 units.
template <typename Put>
void EncodeUtf8(const wchar_t* text, size_t size, Put put) {
  auto byte = [&](uint32_t b) { put(static_cast<char>(b)); };
  for (size_t i = 0; i < size; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < size && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[++i]) - 0xDC00);
    }
    if (c < 0x80) {
      byte(c);
    } else if (c < 0x800) {
      byte(0xC0 | c >> 6);
      byte(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {  // a lone surrogate included
      byte(0xE0 | c >> 12);
      byte(0x80 | (c >> 6 & 0x3F));
      byte(0x80 | (c & 0x3F));
    } else {
      byte(0xF0 | c >> 18);
      byte(0x80 | (c >> 12 & 0x3F));
      byte(0x80 | (c >> 6 & 0x3F));
      byte(0x80 | (c & 0x3F));
    }
  }
}

std::string Utf8(const wchar_t* text, size_t size) {
  std::string utf8;
  EncodeUtf8(text, size, [&](char b) { utf8 += b; });
  return utf8;
}

// Reads the code point that starts at text[i] and moves i past it. Takes exactly what
// EncodeUtf8 makes: the shortest form of a code point up to U+10FFFF, a lone surrogate in its
// three-byte form, but not a surrogate pair spelled as two of those (that is the four-byte form's
// text). -1, with i unmoved, for anything else.
int32_t DecodeUtf8(std::string_view text, size_t& i) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(text[k])); };
  uint32_t lead = b(i);
  size_t length;
  uint32_t c, least;
  if (lead < 0x80) {
    ++i;
    return static_cast<int32_t>(lead);
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, least = 0x10000;
  } else {
    return -1;
  }
  if (text.size() - i < length)
    return -1;
  for (size_t k = 1; k < length; ++k) {
    if ((b(i + k) & 0xC0) != 0x80)
      return -1;
    c = c << 6 | (b(i + k) & 0x3F);
  }
  if (c < least || c > 0x10FFFF)
    return -1;
  // A high surrogate followed by a low one (ED B0..BF 80..BF) would read back as the pair's own
  // character, which has a text of its own.
  if (c >= 0xD800 && c <= 0xDBFF && text.size() - i >= 6 && b(i + 3) == 0xED &&
      (b(i + 4) & 0xF0) == 0xB0 && (b(i + 5) & 0xC0) == 0x80) {
    return -1;
  }
  i += length;
  return static_cast<int32_t>(c);
}

// Adds the UTF-16 units of code point `c` to out[count], if `room` leaves space for them.
bool PutUtf16(int32_t c, wchar_t* out, size_t room, size_t& count) {
  size_t units = c >= 0x10000 ? 2 : 1;
  if (room - count < units)
    return false;
  if (units == 2) {
    auto v = static_cast<uint32_t>(c) - 0x10000;
    out[count++] = static_cast<wchar_t>(0xD800 + (v >> 10));
    out[count++] = static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
  } else {
    out[count++] = static_cast<wchar_t>(c);
  }
  return true;
}

// The longest path the system takes is 32767 units; the verbatim form adds at most "\\?\UNC\".
constexpr size_t kPathRoom = 32768;
constexpr size_t kVerbatimPrefix = 8;

// The name a file call gets, with its end, in storage of its own: removing a half-made file
// after memory has run out must not need any, and the tool hands the system one name at a time.
//
// A name is its UTF-16 text as it came. From MAX_PATH characters on, where the calls without
// long-path support stop (relative names count with their directory), it is made absolute and
// given the verbatim form \\?\ (\\?\UNC\ on a share), which has no such limit; making it absolute
// does what the system would do to the short form (separators, "." and "..", trailing dots), so
// both mean the same file, and the last component still takes wildcards.
//
// Null, with ERROR_INVALID_NAME, for a name that has no UTF-16 text: bytes that DecodeUtf8 does
// not take (anything but UTF-8 and the lone surrogates EncodeUtf8 writes), a NUL, or more than
// any path holds. Such a name cannot come from the command line; the call then fails, as for a
// name the system refuses, rather than reach some other file through a substitute.
const wchar_t* SystemName(std::string_view name) {
  static wchar_t given[kPathRoom];
  static wchar_t full[kVerbatimPrefix + kPathRoom];
  size_t count = 0;
  for (size_t i = 0; i < name.size();) {
    int32_t c = DecodeUtf8(name, i);
    if (c <= 0 || !PutUtf16(c, given, kPathRoom - 1, count)) {
      SetLastError(ERROR_INVALID_NAME);
      return nullptr;
    }
  }
  given[count] = L'\0';
  if (wcsncmp(given, L"\\\\?\\", 4) == 0)
    return given;
  wchar_t* path = full + kVerbatimPrefix;
  DWORD n = GetFullPathNameW(given, kPathRoom, path, nullptr);
  if (n == 0 || n >= kPathRoom || (n < MAX_PATH && count < MAX_PATH))
    return given;  // short, or a name the call itself will refuse
  if (path[0] == L'\\' && path[1] == L'\\') {
    if ((path[2] == L'.' || path[2] == L'?') && path[3] == L'\\') {
      path[2] = L'?';  // a device path: the same, verbatim
      return path;
    }
    // \\server\share\... becomes \\?\UNC\server\share\...
    wmemcpy(path - 6, L"\\\\?\\UNC", 7);
    return path - 6;
  }
  wmemcpy(path - 4, L"\\\\?\\", 4);
  return path - 4;
}

// A single ReadFile or WriteFile moves at most a DWORD's worth; the callers loop on short
// transfers anyway, so a round power of two keeps each call well inside that.
constexpr size_t kMaxTransfer = size_t{1} << 30;

HANDLE Handle(const File& file) {
  return FileAccess::Handle(file);
}

DWORD TransferSize(size_t size) {
  return static_cast<DWORD>(size < kMaxTransfer ? size : kMaxTransfer);
}

// Writes to a standard stream through the handle itself, not the C runtime: the bytes go out as
// they are, CR LF included, with no text-mode translation. A failed write loses the rest.
void WriteHandle(HANDLE handle, const char* data, size_t size) {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(handle, data, TransferSize(size), &written, nullptr) || written == 0)
      return;
    data += written;
    size -= written;
  }
}

OVERLAPPED At(int64_t offset) {
  OVERLAPPED overlapped{};
  auto position = static_cast<uint64_t>(offset);
  overlapped.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
  overlapped.OffsetHigh = static_cast<DWORD>(position >> 32);
  return overlapped;
}

File Open(const std::string& name, DWORD disposition, DWORD extra_access = 0) {
  const wchar_t* system_name = SystemName(name);
  if (system_name == nullptr)
    return File();
  HANDLE handle = CreateFileW(system_name, GENERIC_READ | GENERIC_WRITE | extra_access,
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

enum class Peek { kByte, kNone, kEnd, kUnknown };

// Looks at the next byte of a pipe without taking it. The end is reached when the writer has
// closed its end and nothing is left; a pipe that cannot be looked into (Wine, for one, does not
// peek into a pipe that came from the host system) gives kUnknown.
Peek PeekPipeByte(HANDLE pipe, unsigned char& c) {
  DWORD peeked = 0;
  if (!PeekNamedPipe(pipe, &c, 1, &peeked, nullptr, nullptr))
    return GetLastError() == ERROR_BROKEN_PIPE ? Peek::kEnd : Peek::kUnknown;
  return peeked == 1 ? Peek::kByte : Peek::kNone;
}

// A console shows text, not bytes: the UTF-8 goes to it as UTF-16, through storage of its own (a
// report of exhausted memory comes this way too), in pieces that never part a surrogate pair.
// The console's code page is left alone, so nothing needs restoring however the run ends. The
// output channel hands a terminal each text whole, so no sequence arrives cut in two; a byte that
// is not UTF-8 all the same shows as U+FFFD.
void WriteConsoleUtf8(HANDLE console, const char* data, size_t size) {
  static wchar_t units[1024];
  size_t count = 0;
  auto pass_on = [&] {
    const wchar_t* next = units;
    while (count > 0) {
      DWORD written = 0;
      if (!WriteConsoleW(console, next, static_cast<DWORD>(count), &written, nullptr) ||
          written == 0) {
        count = 0;
        return false;
      }
      next += written;
      count -= written;
    }
    return true;
  };
  std::string_view text(data, size);
  for (size_t i = 0; i < text.size();) {
    int32_t c = DecodeUtf8(text, i);
    if (c < 0) {
      c = 0xFFFD;
      ++i;
    }
    if (!PutUtf16(c, units, sizeof units / sizeof units[0], count)) {
      if (!pass_on())
        return;
      PutUtf16(c, units, sizeof units / sizeof units[0], count);
    }
  }
  pass_on();
}

}  // namespace

void PrepareProcess() {
  // A drive without a medium or a failing disk must turn into a failed call, not into a dialog
  // box that waits for someone to click it.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);

  // Static, as the name it yields: a long path must not cost a large stack frame.
  static wchar_t path[kPathRoom];
  DWORD n = GetModuleFileNameW(nullptr, path, kPathRoom);
  if (n == 0 || n >= kPathRoom)
    return;  // failed, or cut short
  const wchar_t* base = path;
  for (const wchar_t* p = path; p != path + n; ++p) {
    if (*p == L'\\' || *p == L'/' || *p == L':')
      base = p + 1;
  }
  size_t size = 0;
  EncodeUtf8(base, static_cast<size_t>(path + n - base), [&](char b) {
    if (size < sizeof module_name - 1)
      module_name[size++] = b;
  });
  module_name[size] = '\0';
}

std::optional<std::string> WholeCommandLine() {
  // The C runtime's argv follows its own quoting rules (backslash escapes among them); the tool
  // splits the line the system hands over by its own. Its separators and the double quote are
  // ASCII, so a character outside ASCII, kept exactly, is never taken for one of them.
  const wchar_t* line = GetCommandLineW();
  return Utf8(line, wcslen(line));
}

const char* ModuleName() {
  return module_name;
}

namespace {

// A console gets the text as text (a file name or the system's words may lie outside ASCII);
// anything else gets the bytes as they are.
void WriteStandard(DWORD which, const char* data, size_t size) {
  HANDLE handle = GetStdHandle(which);
  DWORD mode;
  if (GetConsoleMode(handle, &mode)) {
    WriteConsoleUtf8(handle, data, size);
    return;
  }
  WriteHandle(handle, data, size);
}

}  // namespace

bool StdoutIsTerminal() {
  return GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR;
}

void WriteStdout(const char* data, size_t size) {
  WriteStandard(STD_OUTPUT_HANDLE, data, size);
}

bool StdinIsTerminal() {
  // A console only: NUL is a character device too, and nobody types into it.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool StderrIsTerminal() {
  return GetFileType(GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_CHAR;
}

void WriteStderr(const char* data, size_t size) {
  WriteStandard(STD_ERROR_HANDLE, data, size);
}

int StderrColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
    return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

double MonotonicSeconds() {
  return static_cast<double>(GetTickCount64()) / 1000.0;
}

void Sleep(int milliseconds) {
  ::Sleep(static_cast<DWORD>(milliseconds));
}

int LastError() {
  return static_cast<int>(GetLastError());
}

void ErrorText(int error, char* out, size_t room) {
  // The system's message in the user's language, as UTF-8, without the line end it comes with.
  static wchar_t text[512];
  DWORD n =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(error), 0, text, sizeof text / sizeof text[0], nullptr);
  while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ' ||
                   text[n - 1] == L'.'))
    --n;
  size_t size = 0;
  EncodeUtf8(text, n, [&](char b) {
    if (size < room - 1)
      out[size++] = b;
  });
  if (n == 0) {
    const char unknown[] = "error ";
    for (const char* c = unknown; *c != '\0' && size < room - 1; ++c)
      out[size++] = *c;
    char digits[12];
    int count = 0;
    auto value = static_cast<uint32_t>(error);
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0 && size < room - 1)
      out[size++] = digits[--count];
  }
  out[size] = '\0';
}

bool IsFileTooLarge(int error) {
  return error == ERROR_FILE_TOO_LARGE || error == ERROR_INVALID_PARAMETER;
}

bool IsNameTaken(int error) {
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

int64_t FileSizeLimit() {
  return -1;  // Windows sets a process no such limit
}

namespace {
// While interrupts are caught (CatchInterrupts), the read of the answer is marked, so that their
// handler can cancel it: an interrupt ends the wait at once, whatever standard input is.
void BeginInterruptibleRead();
// Where the read failed for an interrupt, waits until its handler has noted it: the console ends
// a read on Ctrl-C itself, and calls the handler on a thread of its own, which may not have run.
void EndInterruptibleRead(bool read);
}  // namespace

int ReadStdinByte() {
  unsigned char c;
  DWORD n = 0;
  BeginInterruptibleRead();
  if (Interrupted()) {
    EndInterruptibleRead(true);
    return -1;
  }
  SetLastError(ERROR_SUCCESS);
  bool read = ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n == 1;
  EndInterruptibleRead(read);
  return read ? c : -1;
}

bool SkipStdinByte(int expected) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD type = GetFileType(in);
  // A pipe cannot take a byte back, so its next byte is looked at before it is taken, and only
  // when it is already there: a writer that keeps its end open must not hold the splice up. A
  // pipe that cannot be looked into keeps its byte.
  if (type == FILE_TYPE_PIPE) {
    unsigned char next;
    if (PeekPipeByte(in, next) != Peek::kByte || next != expected)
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
  known_ = {};
  if (handle_ == kNone)
    return true;
  HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  handle_ = kNone;
  return CloseHandle(handle) != 0;
}

bool EntryExists(const std::string& name) {
  // FindFirstFile reports the directory entry itself, as lstat does. It also takes wildcards, so
  // a pattern that matches a file counts as existing.
  const wchar_t* system_name = SystemName(name);
  if (system_name == nullptr)
    return false;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(system_name, &data);
  if (find == INVALID_HANDLE_VALUE)
    return false;
  FindClose(find);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsDirectory(const std::string& name) {
  const wchar_t* system_name = SystemName(name);
  if (system_name == nullptr)
    return false;
  DWORD attributes = GetFileAttributesW(system_name);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

File OpenExisting(const std::string& name) {
  return Open(name, OPEN_EXISTING);
}

bool Readable(const std::string& name) {
  const wchar_t* system_name = SystemName(name);
  if (system_name == nullptr)
    return false;
  HANDLE handle = CreateFileW(system_name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  CloseHandle(handle);
  return true;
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

bool DeviceSize(const File& file, int64_t& size) {
  return DiskLength(Handle(file), size);
}

bool Examine(const File& file, FileFacts& facts) {
  facts = FileFacts{};
  if (!FileSize(file, facts.size))
    return false;
  if (!DeviceSize(file, facts.device_size))
    facts.device_size = -1;
  DWORD type = GetFileType(Handle(file));
  facts.device = type == FILE_TYPE_CHAR || facts.device_size >= 0;
  facts.stream = type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR;
  return true;
}

File Duplicate(const File& file) {
  // Windows reports failed writes to a network share at the write itself; closing this second
  // handle asks nothing more, but it is had as on every system.
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), Handle(file), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return File();
  }
  return File(reinterpret_cast<intptr_t>(copy));
}

bool CloseMayReport(const File&) {
  return true;  // a second handle is had as on every system (see Duplicate)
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

int64_t SystemCopySpan(const File&, int64_t, int64_t size, bool& may) {
  may = false;  // no copy in the system here
  return size;
}

namespace {

bool SetDeleteOnClose(HANDLE handle, bool on) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = on ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

}  // namespace

FreshFile CreateFresh(const std::string& name, bool unnamed_only, bool) {
  // Windows gives every file a name from the start. The fresh destination gets a passing name
  // beside its own and is marked for deletion at once, so that a kill or a crash, which closes
  // the handle, removes it; once complete it is unmarked and renamed.
  FreshFile fresh;
  fresh.name = name;
  if (unnamed_only)
    return fresh;
  const wchar_t* system_name = SystemName(name);
  if (system_name == nullptr)
    return fresh;
  // Static, as the names SystemName yields: a long path must not cost a large stack frame.
  static wchar_t passing[kVerbatimPrefix + kPathRoom];
  DWORD n = GetFullPathNameW(system_name, kPathRoom, passing, nullptr);
  if (n == 0 || n >= kPathRoom)
    return fresh;
  wchar_t* slash = wcsrchr(passing, L'\\');
  if (slash == nullptr)
    return fresh;
  size_t directory = static_cast<size_t>(slash - passing) + 1;
  if (directory + 40 >= kPathRoom)
    return fresh;
  swprintf(passing + directory, 40, L".splicant-%08lx%08lx.tmp",
           static_cast<unsigned long>(GetCurrentProcessId()),
           static_cast<unsigned long>(GetTickCount()));
  // Kept as UTF-8 like every name in the tool; the conversion is exact both ways. The passing
  // name is longer than the name it stands for, so it may need the long form where that did
  // not: it goes through SystemName as every name handed to the system does.
  std::string passing_name = Utf8(passing, wcslen(passing));
  const wchar_t* system_passing = SystemName(passing_name);
  if (system_passing == nullptr)
    return fresh;
  HANDLE handle = CreateFileW(system_passing, GENERIC_READ | GENERIC_WRITE | DELETE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return fresh;
  if (!SetDeleteOnClose(handle, true)) {
    CloseHandle(handle);
    DeleteFileW(system_passing);
    return fresh;
  }
  fresh.file = File(reinterpret_cast<intptr_t>(handle));
  fresh.passing = std::move(passing_name);
  return fresh;
}

bool MakeUnderName(FreshFile&) {
  // CreateFresh always gives the file a passing name here, and holds none back.
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

bool Publish(FreshFile& fresh) {
  // SystemName keeps one name at a time; the passing one is copied out of its way.
  static wchar_t from[kVerbatimPrefix + kPathRoom];
  const wchar_t* passing = SystemName(fresh.passing);
  if (passing == nullptr || wcslen(passing) >= sizeof from / sizeof from[0])
    return false;
  wcscpy(from, passing);
  const wchar_t* name = SystemName(fresh.name);
  if (name == nullptr)
    return false;
  // The rename never replaces a file that took the name meanwhile.
  HANDLE handle = Handle(fresh.file);
  if (!SetDeleteOnClose(handle, false))
    return false;
  if (MoveFileExW(from, name, 0)) {
    fresh.passing.clear();
    return true;
  }
  SetDeleteOnClose(handle, true);
  return false;
}

bool Discard(FreshFile& fresh) {
  // Deleted through the handle that made it: the passing name goes when the handle is closed,
  // and the name the user gave is never touched.
  if (fresh.passing.empty() || !fresh.file.IsOpen())
    return true;
  bool removed = SetDeleteOnClose(Handle(fresh.file), true);
  if (!removed) {
    const wchar_t* passing = SystemName(fresh.passing);
    removed = passing != nullptr && DeleteFileW(passing);
  }
  fresh.passing.clear();
  return removed;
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

namespace {

bool IsRemote(HANDLE handle) {
  FILE_REMOTE_PROTOCOL_INFO info{};
  return GetFileInformationByHandleEx(handle, FileRemoteProtocolInfo, &info, sizeof info) != 0;
}

}  // namespace

Relation Relate(const File& a, const File& b) {
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!Identity(Handle(a), ia) || !Identity(Handle(b), ib))
    return Relation::kMaybeSame;
  if (SameIdentity(ia, ib))
    return Relation::kSame;
  // A file on a network share may be a local file seen a second time, under the server's
  // volume.
  return IsRemote(Handle(a)) || IsRemote(Handle(b)) ? Relation::kMaybeSame : Relation::kDistinct;
}

bool NameLeadsTo(const std::string& name, const File& file) {
  // Opened for no access at all, just to learn what the name leads to now.
  const wchar_t* system_name = SystemName(name);
  if (system_name == nullptr)
    return false;
  HANDLE by_name =
      CreateFileW(system_name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (by_name == INVALID_HANDLE_VALUE)
    return false;
  BY_HANDLE_FILE_INFORMATION a, b;
  bool same;
  if (Identity(by_name, a) && Identity(Handle(file), b)) {
    same = SameIdentity(a, b);
  } else {
    // A character device (NUL, a console) has no identity to compare; it is not renamed or
    // replaced the way a file is.
    same = GetFileType(by_name) == FILE_TYPE_CHAR && GetFileType(Handle(file)) == FILE_TYPE_CHAR;
  }
  CloseHandle(by_name);
  return same;
}

Lock TryLockForWriting(const File& file) {
  bool no_locks = false;
  return TryLockForWriting(file, no_locks);
}

Lock TryLockForWriting(const File& file, bool& no_locks) {
  no_locks = false;
  // Every offset from 0 up. Windows locks are mandatory and bind other handles of this process
  // too: within one file the run is read through this handle (see Relate).
  OVERLAPPED at{};
  if (LockFileEx(Handle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                 MAXDWORD, &at)) {
    return Lock::kTaken;
  }
  DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
    return Lock::kBusy;
  // A device or a file system without locks is no reason to refuse the splice.
  no_locks = error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
             error == ERROR_INVALID_PARAMETER;
  return no_locks ? Lock::kTaken : Lock::kFailed;
}

bool IsDevice(const File& file) {
  int64_t size;
  return GetFileType(Handle(file)) == FILE_TYPE_CHAR || DiskLength(Handle(file), size);
}

// TerminateProcess may end a write anywhere in it.
bool WritesWithinAPageWhole() {
  return false;
}

bool SyncToDevice(const File& file) {
  if (FlushFileBuffers(Handle(file)))
    return true;
  // NUL and the console hold nothing back (Wine reports a device that cannot be synchronised,
  // /dev/null, as an invalid parameter).
  DWORD error = GetLastError();
  return error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_HANDLE ||
         error == ERROR_INVALID_PARAMETER;
}

namespace {

volatile LONG interrupted = 0;
HANDLE undo_done = nullptr;
HANDLE control_came = nullptr;    // set by the handler
HANDLE reading_thread = nullptr;  // the thread that reads the answer
volatile LONG reading = 0;        // while it does
bool catching = false;

BOOL WINAPI OnControl(DWORD event) {
  InterlockedExchange(&interrupted, 1);
  if (control_came != nullptr)
    SetEvent(control_came);
  // A read of the answer under way is ended; one about to start is waited for a moment.
  for (int tries = 0; tries < 100 && InterlockedCompareExchange(&reading, 0, 0) != 0; ++tries) {
    CancelSynchronousIo(reading_thread);
    Sleep(10);
  }
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The process ends when this returns: give the copy time to stop and undo what it did.
    if (undo_done != nullptr)
      WaitForSingleObject(undo_done, 4000);
  }
  return TRUE;
}

void BeginInterruptibleRead() {
  if (!catching)
    return;
  if (reading_thread == nullptr &&
      !DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                       &reading_thread, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    reading_thread = nullptr;
    return;
  }
  InterlockedExchange(&reading, 1);
}

void EndInterruptibleRead(bool read) {
  DWORD error = GetLastError();
  InterlockedExchange(&reading, 0);
  if (!read && catching && error == ERROR_OPERATION_ABORTED && control_came != nullptr)
    WaitForSingleObject(control_came, 1000);
}

}  // namespace

void CatchInterrupts() {
  if (catching)
    return;
  undo_done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  control_came = CreateEventA(nullptr, TRUE, FALSE, nullptr);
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

bool WritesShowAsData(const File&) {
  // Not asked of NTFS's allocated ranges: the check of what was written is by size alone here.
  return false;
}

bool MarkSparseLike(const File& source, const File& fresh) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!Identity(Handle(source), info) || (info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) == 0)
    return true;
  DWORD returned = 0;
  return DeviceIoControl(Handle(fresh), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned,
                         nullptr) != 0;
}

// --- Keeping the bytes a run replaces.

namespace {

KeepingTries keeping_tries;

}  // namespace

const KeepingTries& LastKeepingTries() {
  return keeping_tries;
}

File CreateKeeping(const File&, const std::string& name) {
  // Beside the destination under a passing name, deleted by the system when the handle is
  // closed, however the process ends; else in the user's temporary directory. No blocks are
  // shared here, so the file system the bytes go to is only a matter of space.
  keeping_tries.count = 0;
  keeping_tries.made = {};
  size_t slash = name.find_last_of("/\\");
  std::string directory = slash == std::string::npos ? "." : name.substr(0, slash);
  FreshFile beside = CreateFresh(name);
  if (beside.file.IsOpen()) {
    keeping_tries.made = {directory, nullptr, 0};
    return std::move(beside.file);
  }
  keeping_tries.places[keeping_tries.count++] = {directory, nullptr,
                                                 static_cast<int>(GetLastError())};
  File scratch = CreateScratch();
  const int error = scratch.IsOpen() ? 0 : static_cast<int>(GetLastError());
  ScratchPlace place = WhereScratchGoes();
  if (!scratch.IsOpen())
    keeping_tries.places[keeping_tries.count++] = {place.directory, place.variable, error};
  else
    keeping_tries.made = {place.directory, place.variable, 0};
  return scratch;
}

bool ShareBlocks(const File&, int64_t, const File&, int64_t, int64_t) {
  // The block cloning of ReFS is not asked for: the bytes are copied instead.
  return false;
}

bool PunchHole(const File& file, int64_t offset, int64_t size) {
  // Only a sparse file gives the space back; in any other the bytes would only be zeroed, which
  // the caller does as well.
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(Handle(file), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) == 0)
    return false;
  FILE_ZERO_DATA_INFORMATION zero;
  zero.FileOffset.QuadPart = offset;
  zero.BeyondFinalZero.QuadPart = offset + size;
  DWORD returned = 0;
  return DeviceIoControl(Handle(file), FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0,
                         &returned, nullptr) != 0;
}

// --- Streams.

namespace {

bool IsStreamType(HANDLE handle) {
  DWORD type = GetFileType(handle);
  return type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR;
}

}  // namespace

File OpenStream(const std::string& name) {
  // A pipe's instance is taken by the first open, so the stream is opened once, for reading
  // only (a console refuses to be opened for both); anything else is closed again and opened by
  // the caller as a file.
  const wchar_t* system_name = SystemName(name);
  if (system_name == nullptr)
    return File();
  HANDLE handle = CreateFileW(system_name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return File();
  if (!IsStreamType(handle)) {
    CloseHandle(handle);
    return File();
  }
  return File(reinterpret_cast<intptr_t>(handle));
}

bool IsStream(const File& file) {
  return IsStreamType(Handle(file));
}

int64_t ReadNext(const File& file, void* buffer, size_t size) {
  DWORD n = 0;
  if (ReadFile(Handle(file), buffer, TransferSize(size), &n, nullptr))
    return n;
  switch (GetLastError()) {
    case ERROR_BROKEN_PIPE:  // the writer has closed its end
    // A pipe's server that ends the usual way, flushing and then disconnecting its instance,
    // leaves the instance without a client: nothing more comes, which is the end as well.
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_HANDLE_EOF:
      return 0;
    case ERROR_MORE_DATA:  // a message longer than the buffer: the rest comes next
      return n;
    default:
      return -1;
  }
}

ScratchPlace WhereScratchGoes() {
  wchar_t path[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, path);
  return {n == 0 || n > MAX_PATH ? std::string() : Utf8(path, n), "%TMP%"};
}

File CreateScratch() {
  // In the user's temporary directory, deleted by the system when the handle is closed, however
  // the process ends; nobody else may open it meanwhile.
  static wchar_t path[MAX_PATH + 48];
  DWORD n = GetTempPathW(MAX_PATH + 1, path);
  if (n == 0 || n > MAX_PATH)
    return File();
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    swprintf(path + n, 48, L"splicant-%08lx%08lx%02x.tmp",
             static_cast<unsigned long>(GetCurrentProcessId()),
             static_cast<unsigned long>(GetTickCount()), attempt);
    // A temporary directory near the limit takes the long form with the name added.
    const wchar_t* system_name = SystemName(Utf8(path, wcslen(path)));
    if (system_name == nullptr)
      return File();
    HANDLE handle =
        CreateFileW(system_name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle != INVALID_HANDLE_VALUE)
      return File(reinterpret_cast<intptr_t>(handle));
    if (GetLastError() != ERROR_FILE_EXISTS)
      return File();
  }
  return File();
}

bool IsStandardInput(const File& file) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE)
    return false;
  if (input == Handle(file))
    return true;
  // A process has one console, whatever name its input was opened by (CON, CONIN$).
  DWORD mode;
  if (GetConsoleMode(input, &mode) && GetConsoleMode(Handle(file), &mode))
    return true;
  // A file handed over as standard input and named as the source: one file, two handles.
  if (GetFileType(input) != FILE_TYPE_DISK || GetFileType(Handle(file)) != FILE_TYPE_DISK)
    return false;
  BY_HANDLE_FILE_INFORMATION a, b;
  return Identity(input, a) && Identity(Handle(file), b) && SameIdentity(a, b);
}

void EndStandardInput() {
  // A pipe whose writer is gone reads as the end at once.
  HANDLE reader, writer;
  if (!CreatePipe(&reader, &writer, nullptr, 0)) {
    SetStdHandle(STD_INPUT_HANDLE, INVALID_HANDLE_VALUE);  // a read then fails: the end too
    return;
  }
  CloseHandle(writer);
  SetStdHandle(STD_INPUT_HANDLE, reader);
}

// No journal is kept on Windows yet: every call says there is none and none can be made, and a
// run there is undone within the process only, as before.
std::string JournalPath(const File&, const std::string&) {
  return "";
}

std::string JournalPathFor(const std::string&) {
  return "";
}

bool JournalMayStand(const std::string&, const File&) {
  return false;
}

File CreateJournal(const std::string&) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return File();
}

File OpenJournal(const std::string&) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return File();
}

bool IsMissing(int error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool LeadsToRegularFile(const std::string&) {
  return false;  // no journal stands beside any file here
}

bool TrustJournal(const File&, const File&) {
  return false;
}

bool RemoveJournal(const std::string&, File& journal) {
  journal.Close();
  return false;
}

bool SyncDirectoryOf(const std::string&) {
  return false;
}

// No write is known here to land whole or not at all: a run takes the undo within the process.
int64_t AtomicWriteUnit(const File&, int64_t, int64_t, int64_t) {
  return 0;
}

bool WriteAtomically(const File&, int64_t, const void*, size_t, bool& refused) {
  refused = true;
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

bool IdentifyFile(const File&, FileIdentity&) {
  return false;
}

JournalWriter ThisWriter() {
  JournalWriter writer;
  writer.process = GetCurrentProcessId();
  return writer;
}

bool MayStillRun(const JournalWriter&) {
  return true;
}

// --- Work beside the caller: done at once, as no journal is written here that would use it.

struct Helper::Thread {};

void Helper::Run(void (*job)(void*), void* context) {
  job(context);
}

void Helper::Wait() {}

void Settle(const File&) {}

}  // namespace platform
