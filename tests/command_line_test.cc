/*
 * Feeds SplitCommandLine a table of raw command lines and compares the whole argument list,
 * program name included, so a dropped, merged or extra argument fails the row.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SplitCommandLine, FollowsSeparatorAndQuoteRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  // A quote only toggles whether blanks separate, even mid-argument: ab"c d"ef gives abc def. A
  // backslash does not escape it, and arguments left empty vanish. The literal holding \x01 is
  // split because the hex escape would otherwise take in the c after it.
  const Case cases[] = {
      {.line = "", .args = {}},
      {.line = "   \t ", .args = {}},
      {.line = "prog a b", .args = {"prog", "a", "b"}},
      {.line = "prog\ta\r\nb\x01"
               "c",
       .args = {"prog", "a", "b", "c"}},
      {.line = "  prog   a  ", .args = {"prog", "a"}},
      {.line = "prog \"with blank.bin\" 0", .args = {"prog", "with blank.bin", "0"}},
      {.line = "prog a.bin \"\" b.bin 10 20", .args = {"prog", "a.bin", "b.bin", "10", "20"}},
      {.line = "prog \"\"\"\" x", .args = {"prog", "x"}},
      {.line = "prog \"\"x", .args = {"prog", "x"}},
      {.line = "prog ab\"c d\"ef g", .args = {"prog", "abc def", "g"}},
      {.line = "prog a\"\"b", .args = {"prog", "ab"}},
      {.line = "prog \"unterminated run", .args = {"prog", "unterminated run"}},
      {.line = "prog \"", .args = {"prog"}},
      {.line = "prog C:\\dir\\\"x y\"\\z", .args = {"prog", "C:\\dir\\x y\\z"}},
      {.line = "prog \"tab\there\"", .args = {"prog", "tab\there"}},
      {.line = "prog \x7f\xff", .args = {"prog", "\x7f\xff"}},
      {.line = "\"C:\\Program Files\\splicant.exe\" a",
       .args = {"C:\\Program Files\\splicant.exe", "a"}},
  };
  for (const Case& c : cases) {
    // The line is added because a mismatch prints only the two lists, not the input.
    EXPECT_EQ(SplitCommandLine(c.line), c.args) << '"' << c.line << '"';
  }
}

}  // namespace
