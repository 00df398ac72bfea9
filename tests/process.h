// Runs the real binary as a child process, the way a script or a person at a terminal would.
#ifndef SPLICANT_TESTS_PROCESS_H_
#define SPLICANT_TESTS_PROCESS_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct ChildOptions {
  std::vector<std::string> args;    // after the program's name
  std::string cwd;                  // empty: the test's own
  bool stdout_on_terminal = false;  // a raw pseudo-terminal instead of a pipe
  bool stderr_on_terminal = false;  // likewise for standard error
  // Standard input from standard error's terminal, as a person types the answer there; what is
  // sent goes to that terminal. Only with stderr_on_terminal.
  bool stdin_on_terminal = false;
  unsigned short columns = 0;  // the width the pseudo-terminals report; 0: none
  std::vector<std::pair<std::string, std::string>> environment;  // set in the child
  bool stdout_closed = false;  // a pipe whose reader has already gone
  bool no_stdout = false;      // no standard output at all: the descriptor is closed
  bool no_stdin = false;       // no standard input at all: the descriptor is closed
  bool no_dev = false;         // root only: a mount namespace whose /dev is empty (no /dev/null)
  bool no_proc = false;        // root only: a mount namespace whose /proc is empty
  int stdin_fd = -1;           // an input to hand over as it is; -1: a pipe fed by the test
  uid_t uid = 0;               // nonzero: run without root's privileges, as this user
  rlim_t file_size_limit = RLIM_INFINITY;
  rlim_t data_limit = RLIM_INFINITY;  // the most memory the program may take for its data
  // The most descriptors the program may have open; nothing but standard input, output and
  // error is handed over where it is set.
  rlim_t open_files_limit = RLIM_INFINITY;
  // The most the main thread's stack may grow to (ulimit -s); set before the program starts, as
  // only then does it bind the stack the program starts on.
  rlim_t stack_limit = RLIM_INFINITY;
  // Signals the program starts with ignored, as nohup starts it with SIGHUP ignored.
  std::vector<int> ignored_signals;
  // Windows only: the command line after the program's name, exactly as the program gets it.
  // Takes the place of `args`.
  std::string raw_command_line;
};

// Options for a run of the program in `dir` with these arguments.
ChildOptions OptionsIn(const std::string& dir, std::vector<std::string> args);

// True when the program under test is a Windows build that Wine runs (SPLICANT_TEST_EXE names
// it, SPLICANT_TEST_WINE the wine loader).
bool UnderWine();
// The program's own file name without its directory, as its reports name it.
std::string ProgramFileName();
// The program under test, as the tests start it (under Wine: the Windows build's file).
std::string ProgramPath();
// The Windows name of a host path, through the drive Wine maps to the root.
std::string WindowsPath(const std::string& path);

// A running child. Standard error is always a pipe of its own, so that anything on it shows.
class Child {
 public:
  explicit Child(const ChildOptions& options);
  ~Child();

  void Send(const std::string& bytes);
  void CloseInput();
  // Reads standard output until it ends with `tail`; false if it does not within `seconds`.
  bool ReadUntil(const std::string& tail, int seconds = 10);
  // Reads standard error until it holds `text` at `from` or past it; false if it does not within
  // `seconds`.
  bool ReadErrorUntil(const std::string& text, size_t from = 0, int seconds = 10);
  // Gives standard error's pseudo-terminal a new width.
  void Resize(unsigned short columns);
  // Closes the input (if still open), reads everything, waits; returns the exit status, or
  // 128 + the signal number for a child a signal ended.
  int Finish();

  pid_t pid() const { return pid_; }
  // True while the child has not ended (and has not been waited for).
  bool Running() const;
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // The test's end of the input pipe, still readable after the child is gone.
  int input_reader() const { return input_reader_; }

 private:
  // Reads the stream `fd` onto `got` until `holds(got)`; false if it does not within `seconds`,
  // or the stream ends first.
  static bool ReadOnUntil(int fd, std::string& got,
                          const std::function<bool(const std::string&)>& holds, int seconds);

  pid_t pid_ = -1;
  int input_writer_ = -1;
  int input_reader_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

// What a terminal `columns` wide shows after the bytes written to it, read as UTF-8: characters go
// right and wrap past the last column (one of two columns, as the C library's UTF-8 locale counts
// them, wraps where only one is left), a combining mark joins the character before it, a carriage
// return goes back to the row's start, a line feed down a row and back to its start (as a
// terminal that adds the carriage return does). Any other control character, and a byte that is
// not UTF-8, is counted as raw: a real terminal would act on it or show it as it chose. A terminal
// made narrower cuts its rows to the new width.
class Screen {
 public:
  explicit Screen(size_t columns) : columns_(columns) {}
  void Write(const std::string& bytes);
  void Resize(size_t columns);
  // The rows written so far, trailing blanks left out.
  std::vector<std::string> Rows() const;
  // How often a line reached past the last column onto the next row.
  int wraps() const { return wraps_; }
  // How many control characters and bytes that are not UTF-8 reached the screen.
  int raw() const { return raw_; }

 private:
  void NextRow();
  size_t columns_;
  // Each row's cells: a character's bytes, its marks after them; empty where a wide character
  // on the left takes the cell too.
  std::vector<std::vector<std::string>> rows_{{}};
  size_t row_ = 0, column_ = 0;
  bool at_edge_ = false;  // the last column is written; the next character wraps
  int wraps_ = 0;
  int raw_ = 0;
};

// `err` less the lines a terminal is told before the question of what the run will change in
// `dest` (the bytes that differ and their rows, or that they are not compared; the growth; what
// could not be put back), for the tests of other lines.
std::string WithoutPreview(const std::string& err, const std::string& dest);

// The messages of a terminal's standard error with the rows each went on over joined again (a
// line feed and the two blanks of the indent become one blank): what they say, wherever the
// terminal's width broke them.
std::string Unfolded(const std::string& err);

struct Result {
  std::string out;
  std::string err;
  int status;
};

// Runs to the end with `input` on standard input (a pipe closed after it).
Result RunTool(const ChildOptions& options, const std::string& input = "");

#endif  // SPLICANT_TESTS_PROCESS_H_
