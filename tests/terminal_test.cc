// What a person at a terminal is told on standard error, seen through a pseudo-terminal with
// standard output piped: standard output is byte for byte what a piped run gives, and a piped
// standard error stays empty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"
#include "scratch.h"

namespace {

const std::string kPatch = "0123456789abcdefghijklmnopqrstuvwxyz";
const std::string kTarget(64, '.');

class Terminal : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    if (UnderWine())
      GTEST_SKIP() << "Wine's console wraps the output in escape sequences of its own";
    Reset();
  }
  void Reset() {
    WriteFile(Path("patch.bin"), kPatch);
    WriteFile(Path("target.bin"), kTarget);
  }
  // Runs with standard error piped, then on a terminal, each time on fresh files with `input`;
  // checks what must not depend on the terminal and returns the run on it.
  Result BothWays(const std::vector<std::string>& args, const std::string& input) {
    Result piped, shown;
    for (bool terminal : {false, true}) {
      Reset();
      ChildOptions o = OptionsIn(dir_, args);
      o.stderr_on_terminal = terminal;
      (terminal ? shown : piped) = RunTool(o, input);
    }
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(shown.out, piped.out) << "standard output depends on standard error";
    EXPECT_EQ(shown.status, piped.status);
    return shown;
  }
};

// A number read as something else than it seems to say is told before the question; one of
// hexadecimal digits alone is not.
TEST_F(Terminal, ANumberReadOtherwiseThanItSeemsIsToldBeforeTheQuestion) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const Case cases[] = {
      {{"patch.bin", "0", "target.bin", "0x1be", "2"},
       "splicant: dst_pos 0x1be is read as 0: numbers are hexadecimal, written without 0x\n"},
      {{"patch.bin", "0", "target.bin", "10", "1M"},
       "splicant: length 1M is read as 1: a number is hexadecimal digits only, and what follows "
       "them (M) is left out\n"},
      {{"patch.bin", "-8", "target.bin", "10", "2"},
       "splicant: src_pos -8 is read as 0: numbers have no sign\n"},
      {{"patch.bin", "0", "target.bin", "12345678901234567890", "2"},
       "splicant: dst_pos 12345678901234567890 is read as 7FFFFFFFFFFFFFFF (9223372036854775807 "
       "in decimal): numbers stop at 7FFFFFFFFFFFFFFF, 16 hexadecimal digits\n"},
      {{"patch.bin", "1g", "target.bin", "0x10", "2"},
       "splicant: src_pos 1g is read as 1: a number is hexadecimal digits only, and what follows "
       "them (g) is left out\n"
       "splicant: dst_pos 0x10 is read as 0: numbers are hexadecimal, written without 0x\n"},
      {{"patch.bin", "0", "target.bin", "1be", "2"}, ""},
      {{"patch.bin", "00", "target.bin", "0000000000000000000000000010", "0A"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[3] + " " + c.args[4]);
    Result r = BothWays(c.args, "n\n");
    EXPECT_EQ(r.err, c.said);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(Path("target.bin")), kTarget);
  }
}

}  // namespace
