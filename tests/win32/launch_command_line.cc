// Starts a program with a command line taken exactly from SPLICANT_COMMAND_LINE, with this
// process's standard handles, and exits with its exit status. The end-to-end tests use it to
// give the Windows build command lines that no argument list could spell. The text is read and
// passed on as UTF-16, as the system holds it, so that any Unicode text arrives unchanged.
#include <windows.h>

int main() {
  constexpr DWORD kRoom = 32768;  // the longest command line, with its end
  static wchar_t line[kRoom];
  DWORD n = GetEnvironmentVariableW(L"SPLICANT_COMMAND_LINE", line, kRoom);
  if (n == 0 || n >= kRoom)
    return 125;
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
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 126;
  GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}
