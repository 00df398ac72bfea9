/*
 * Checks that message templates are filled with strings and 64-bit integers in argument order, and
 * that a result over 4096 bytes is refused.
 */
#include "format.h"

#include <gtest/gtest.h>

#include <string>

#include "messages.h"

namespace {

// A refused format is recorded as a failure here but does not stop the test, so the comparison
// still runs.
std::string Format(std::string_view templ, std::initializer_list<MessageArg> args) {
  FormattedMessage out;
  EXPECT_TRUE(FormatMessage(templ, args, out));
  return std::string(out.view());
}

TEST(FormatMessage, FillsPlaceholdersLeftToRight) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The integers go past the 32-bit range and down to INT64_MIN, whose sign cannot simply be
  // flipped. The NUL case gives explicit lengths, since a plain literal would end at the NUL: 19 +
  // 8 + 2 = 29 bytes.
  const Case cases[] = {
      {.got = Format(MsgOverwritePrompt, {"d.bin", int64_t{8}, int64_t{32}}),
       .want = "** It will OVERWRITE data in the file d.bin\r\n"
               "   8 bytes starting at position 32 !\r\n"
               "   Are you sure (Y/N) ? "},
      // A name is never a template: its % signs stand as they are.
      {.got = Format(MsgOpenError, {"100%s %d %n %%.bin"}),
       .want = "Error opening file 100%s %d %n %%.bin !"},
      {.got = Format(MsgBuffering, {"n", int64_t{0}}), .want = "*> Buffering file n (0 bytes) ..."},
      {.got = Format(MsgBuffering, {"n", int64_t{-2147483648}}),
       .want = "*> Buffering file n (-2147483648 bytes) ..."},
      {.got = Format(MsgBuffering, {"n", int64_t{5368709120}}),
       .want = "*> Buffering file n (5368709120 bytes) ..."},
      {.got = Format(MsgBuffering, {"n", INT64_MIN}),
       .want = "*> Buffering file n (-9223372036854775808 bytes) ..."},
      {.got = Format(MsgOpenError, {std::string_view("nul\0byte", 8)}),
       .want = std::string("Error opening file nul\0byte !", 29)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.got, c.want);
}

TEST(FormatMessage, RefusesResultsLongerThan4096Bytes) {
  // "Error opening file " and " !" take 21 bytes around the name.
  FormattedMessage out;
  // A name of 4075 bytes fills the limit exactly; one more makes 4097 and is refused.
  std::string name(4096 - 21, 'n');
  ASSERT_TRUE(FormatMessage(MsgOpenError, {name}, out));
  EXPECT_EQ(out.size, 4096u);
  name += 'n';
  EXPECT_FALSE(FormatMessage(MsgOpenError, {name}, out));
  EXPECT_FALSE(FormatMessage(MsgOpenError, {std::string(100000, 'x')}, out));
}

}  // namespace
