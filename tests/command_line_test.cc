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
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"prog a b", {"prog", "a", "b"}},
      {"prog\ta\r\nb\x01"
       "c",
       {"prog", "a", "b", "c"}},
      {"  prog   a  ", {"prog", "a"}},
      {"prog \"with blank.bin\" 0", {"prog", "with blank.bin", "0"}},
      {"prog a.bin \"\" b.bin 10 20", {"prog", "a.bin", "b.bin", "10", "20"}},
      {"prog \"\"\"\" x", {"prog", "x"}},
      {"prog \"\"x", {"prog", "x"}},
      {"prog ab\"c d\"ef g", {"prog", "abc def", "g"}},
      {"prog a\"\"b", {"prog", "ab"}},
      {"prog \"unterminated run", {"prog", "unterminated run"}},
      {"prog \"", {"prog"}},
      {"prog C:\\dir\\\"x y\"\\z", {"prog", "C:\\dir\\x y\\z"}},
      {"prog \"tab\there\"", {"prog", "tab\there"}},
      {"prog \x7f\xff", {"prog", "\x7f\xff"}},
      {"\"C:\\Program Files\\splicant.exe\" a", {"C:\\Program Files\\splicant.exe", "a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.line), c.args) << '"' << c.line << '"';
  }
}

}  // namespace
