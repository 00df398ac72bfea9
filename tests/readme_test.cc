// The README's snippet for scripts, run as it stands by /bin/sh against the real binary: after a
// piped answer it must tell a success from each kind of failure, though the exit status alone
// cannot (0 for a file that cannot be opened and for a declined answer).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "process.h"
#include "scratch.h"

#ifndef SPLICANT_README
#error "SPLICANT_README must name the README"
#endif

namespace {

// What stands between the README's markers, without the fence lines around it.
std::string Snippet() {
  const std::string readme = ReadFile(SPLICANT_README);
  const std::string begin = "<!-- script-snippet -->\n";
  const std::string end = "<!-- /script-snippet -->";
  size_t from = readme.find(begin);
  size_t to = readme.find(end);
  if (from == std::string::npos || to == std::string::npos || to < from)
    return "";
  std::string fenced = readme.substr(from + begin.size(), to - from - begin.size());
  size_t first_line_end = fenced.find('\n');
  size_t closing_fence = fenced.rfind("```");
  if (fenced.rfind("```sh", 0) != 0 || closing_fence == std::string::npos ||
      closing_fence <= first_line_end) {
    return "";
  }
  return fenced.substr(first_line_end + 1, closing_fence - first_line_end - 1);
}

struct ShellResult {
  std::string out;  // the shell's standard output; its standard error is dropped
  int status;
};

// Runs `script` with /bin/sh in `dir`, its standard input empty.
ShellResult RunShell(const fs::path& dir, const std::string& script) {
  int out[2];
  if (pipe(out) != 0)
    return {"", -1};
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(null, 2);
    close(out[0]);
    if (chdir(dir.c_str()) != 0)
      _exit(120);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {text, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

// A shell word that stands for `text` as it is.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Defines `splicant` for the snippet as the program under test. With `answer` set, the program
// is given that answer instead of the one the snippet pipes to it.
std::string Prelude(const std::string& answer) {
  std::string program = Quoted(ProgramPath());
  if (UnderWine()) {
    const char* root = getenv("SPLICANT_TEST_WINE_PREFIX_ROOT");
    std::string prefix = root != nullptr && *root != '\0' ? std::string(root) + "/wine-"
                                                          : std::string("/tmp/splicant-wine-");
    prefix += std::to_string(getuid());
    program = "WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' WINEPREFIX=" + Quoted(prefix) +
              " " + Quoted(getenv("SPLICANT_TEST_WINE")) + " " + program;
  }
  std::string body = program + " \"$@\"";
  if (!answer.empty())
    body = "cat >/dev/null; printf " + Quoted(answer) + " | " + body;
  return "splicant() { " + body + "; }\n";
}

class ReadmeSnippet : public ScratchTest {};

TEST_F(ReadmeSnippet, TellsSuccessFromEachFailure) {
  const std::string snippet = Snippet();
  ASSERT_NE(snippet, "") << "no ```sh block between the script-snippet markers in "
                         << SPLICANT_README;
  // The snippet copies the 16 bytes of part.bin to 0x1BE of disk.img.
  const std::string part = "0123456789abcdef";
  const std::string disk(1024, '.');
  std::string patched = disk;
  patched.replace(0x1be, part.size(), part);

  struct Case {
    const char* name;
    std::function<std::string()> set_up;  // a reason to skip the case, or ""
    std::string answer;                   // given instead of the snippet's own when set
    bool succeeds;
    std::string disk_after;  // what disk.img then holds, when it is a file
  };
  auto files = [&] {
    WriteFile(Path("part.bin"), part);
    WriteFile(Path("disk.img"), disk);
    return std::string();
  };
  auto link_to = [&](const char* name, const char* device) {
    if (UnderWine())
      return std::string("the Windows build sees no Linux device through a link");
    if (access(device, R_OK | W_OK) != 0)
      return std::string("no ") + device + " here";
    fs::remove(Path(name));
    fs::create_symlink(device, Path(name));
    return std::string();
  };
  const Case cases[] = {
      // The success line follows the question on the same line.
      {.name = "an answered question",
       .set_up = files,
       .answer = "",
       .succeeds = true,
       .disk_after = patched},
      {.name = "a fresh destination, no question",
       .set_up =
           [&] {
             files();
             fs::remove(Path("disk.img"));
             return std::string();
           },
       .answer = "",
       .succeeds = true,
       .disk_after = std::string(0x1be, '\0') + part},
      {.name = "a source that cannot be opened (status 0)",
       .set_up =
           [&] {
             files();
             fs::remove(Path("part.bin"));
             return std::string();
           },
       .answer = "",
       .succeeds = false,
       .disk_after = disk},
      {.name = "a declined answer (status 0)",
       .set_up = files,
       .answer = "n\n",
       .succeeds = false,
       .disk_after = disk},
      {.name = "a write that fails",
       .set_up =
           [&] {
             files();
             return link_to("disk.img", "/dev/full");
           },
       .answer = "",
       .succeeds = false,
       .disk_after = ""},
      {.name = "a source that fails to be read",
       .set_up =
           [&] {
             files();
             // A character device that cannot be read before it is set up.
             return link_to("part.bin", "/dev/net/tun");
           },
       .answer = "",
       .succeeds = false,
       .disk_after = disk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"part.bin", "disk.img"})
      fs::remove(Path(name));
    std::string skip = c.set_up();
    if (!skip.empty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << skip << "\n";
      continue;
    }
    ShellResult r = RunShell(dir_, Prelude(c.answer) + snippet);
    if (c.succeeds) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "disk.img patched\n");
    } else {
      EXPECT_NE(r.status, 0);
      EXPECT_EQ(r.out, "");
    }
    if (!c.disk_after.empty()) {
      EXPECT_EQ(ReadFile(Path("disk.img")), c.disk_after);
    }
  }
}

}  // namespace
