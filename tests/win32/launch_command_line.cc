// Starts a program with a command line taken byte for byte from SPLICANT_COMMAND_LINE, with this
// process's standard handles, and exits with its exit status. The end-to-end tests use it to
// give the Windows build command lines that no argument list could spell.
#include <windows.h>

int main() {
  static char line[32768];
  DWORD n = GetEnvironmentVariableA("SPLICANT_COMMAND_LINE", line, sizeof line);
  if (n == 0 || n >= sizeof line)
    return 125;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process;
  if (!CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process))
    return 126;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 126;
  GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}
