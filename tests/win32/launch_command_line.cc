// Starts a program with a command line taken exactly from SPLICANT_COMMAND_LINE, with this
// process's standard handles, and exits with its exit status. The end-to-end tests use it to
// give the Windows build command lines that no argument list could spell. The text is read and
// passed on as UTF-16, as the system holds it, so that any Unicode text arrives unchanged.
//
// With SPLICANT_PIPE_NAME and SPLICANT_PIPE_BYTES set, it also serves a named pipe of that name
// for the program to read as its source: the bytes of the file SPLICANT_PIPE_BYTES names go into
// it, and then it is closed. The pipe only sends, as a pipe another program feeds often does.
// With SPLICANT_PIPE_DISCONNECT set too, the pipe is disconnected before it is closed, as most
// servers end a pipe: the reader then meets a pipe without a client rather than a broken one.
//
// With SPLICANT_MAP_FILE set, the file it names is mapped into this process's memory while the
// program runs, as a viewer or an indexer maps a file it shows: Windows then refuses to make that
// file shorter.
#include <windows.h>

namespace {

constexpr DWORD kRoom = 32768;  // the longest command line or name, with its end

// Waits for an overlapped step on the pipe; false when the program ends first, or it failed.
bool Await(HANDLE pipe, OVERLAPPED& step, HANDLE program, bool started) {
  if (!started && GetLastError() != ERROR_IO_PENDING)
    return false;
  HANDLE both[2] = {step.hEvent, program};
  if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) {
    CancelIo(pipe);
    return false;
  }
  DWORD moved;
  return GetOverlappedResult(pipe, &step, &moved, TRUE) != 0;
}

// Connects the pipe and writes the file's bytes into it, unless the program ends first.
void Feed(HANDLE pipe, const wchar_t* bytes_file, HANDLE program, bool disconnect) {
  OVERLAPPED step{};
  step.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool connected = ConnectNamedPipe(pipe, &step) != 0 || GetLastError() == ERROR_PIPE_CONNECTED;
  if (!connected && !Await(pipe, step, program, false))
    return;
  HANDLE file = CreateFileW(bytes_file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  static char buffer[65536];
  DWORD n = 0;
  while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    ResetEvent(step.hEvent);
    if (!Await(pipe, step, program, WriteFile(pipe, buffer, n, nullptr, &step) != 0))
      break;
  }
  CloseHandle(file);
  // Whatever the program has not read yet stays readable after the close; a disconnect would
  // drop it, so the flush waits until the program has read it all.
  FlushFileBuffers(pipe);
  if (disconnect)
    DisconnectNamedPipe(pipe);
}

}  // namespace

int main() {
  static wchar_t line[kRoom];
  DWORD n = GetEnvironmentVariableW(L"SPLICANT_COMMAND_LINE", line, kRoom);
  if (n == 0 || n >= kRoom)
    return 125;
  static wchar_t pipe_name[kRoom], bytes_file[kRoom];
  HANDLE pipe = INVALID_HANDLE_VALUE;
  if (GetEnvironmentVariableW(L"SPLICANT_PIPE_NAME", pipe_name, kRoom) != 0 &&
      GetEnvironmentVariableW(L"SPLICANT_PIPE_BYTES", bytes_file, kRoom) != 0) {
    pipe = CreateNamedPipeW(pipe_name, PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
      return 124;
  }
  static wchar_t map_file[kRoom];
  if (GetEnvironmentVariableW(L"SPLICANT_MAP_FILE", map_file, kRoom) != 0) {
    HANDLE file =
        CreateFileW(map_file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE mapping = file == INVALID_HANDLE_VALUE
                         ? nullptr
                         : CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr || MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) == nullptr)
      return 123;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process;
  if (!CreateProcessW(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process))
    return 126;
  if (pipe != INVALID_HANDLE_VALUE) {
    wchar_t flag[4];
    bool disconnect = GetEnvironmentVariableW(L"SPLICANT_PIPE_DISCONNECT", flag,
                                              sizeof flag / sizeof flag[0]) != 0;
    Feed(pipe, bytes_file, process.hProcess, disconnect);
    CloseHandle(pipe);
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 126;
  GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}
