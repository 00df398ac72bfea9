#include "arguments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct HexCase {
  const char* text;
  int64_t value;
};

constexpr int64_t kLargest = INT64_MAX;

TEST(HexArgumentValue, ReadsEveryLeadingHexDigitAndSaturates) {
  const HexCase cases[] = {
      {"10", 16},
      {"1a", 26},
      {"1A", 26},
      {"7FFFFFFF", 2147483647},
      {"80000000", 2147483648},
      {"FFFFFFFF", 4294967295},
      {"deadbeef", 3735928559},
      {"000000010", 16},
      {"100000000", 4294967296},
      {"123456789", 4886718345},
      {"1FFFFFFFF", 8589934591},
      {"7FFFFFFFFFFFFFFF", kLargest},
      {"7FFFFFFFFFFFFFFE", kLargest - 1},
      {"8000000000000000", kLargest},
      {"FFFFFFFFFFFFFFFF", kLargest},
      {"10000000000000000", kLargest},
      {"123456789abcdef0123456789", kLargest},
      {"0000000000000000000000ff", 255},
      {"00000000000000000007FFFFFFFFFFFFFFFF", kLargest},
      {"1G", 1},
      {"12 ", 18},
      {"G1", 0},
      {"-12", 0},
      {"+12", 0},
      {" 12", 0},
      {"0x10", 0},
      {"$10", 0},
      {"", 0},
      {"12\xc3\xa9", 18},   // a byte from 80 up ends the number
      {"\xef\xbc\x91", 0},  // a fullwidth digit one is no digit
  };
  for (const HexCase& c : cases) {
    EXPECT_EQ(HexArgumentValue(c.text), c.value) << '"' << c.text << '"';
  }
}

// What a person is told about a number follows from how it was read; the value is the same as
// HexArgumentValue's in every case.
TEST(ReadHexArgument, TellsHowANumberWasRead) {
  struct Case {
    const char* text;
    NumberReading how;
    size_t stop;  // for kStopped
  };
  const Case cases[] = {
      {"1be", NumberReading::kWhole, 0},
      {"", NumberReading::kWhole, 0},
      {"7FFFFFFFFFFFFFFF", NumberReading::kWhole, 0},
      {"000000007FFFFFFFFFFFFFFF", NumberReading::kWhole, 0},  // leading zeros are no surprise
      {"0x1be", NumberReading::kPrefixed, 0},
      {"0X1BE", NumberReading::kPrefixed, 0},
      {"-8", NumberReading::kSigned, 0},
      {"+8", NumberReading::kSigned, 0},
      {"1M", NumberReading::kStopped, 1},
      {"0x", NumberReading::kPrefixed, 0},
      {"10x1", NumberReading::kStopped, 2},
      {" 12", NumberReading::kStopped, 0},
      {"x", NumberReading::kStopped, 0},
      {"8000000000000000", NumberReading::kTooLarge, 0},
      {"12345678901234567890", NumberReading::kTooLarge, 0},
      {"12345678901234567890M", NumberReading::kTooLarge, 0},
  };
  for (const Case& c : cases) {
    ReadNumber read = ReadHexArgument(c.text);
    EXPECT_EQ(read.how, c.how) << '"' << c.text << '"';
    EXPECT_EQ(read.value, HexArgumentValue(c.text)) << '"' << c.text << '"';
    if (c.how == NumberReading::kStopped) {
      EXPECT_EQ(read.stop, c.stop) << '"' << c.text << '"';
    }
  }
}

TEST(ReadArguments, LeavesOutEmptyArgumentsBeforeCountingPositions) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> texts;  // positions 1 to 5
    bool complete;
  };
  const Case cases[] = {
      {{}, {"", "", "", "", ""}, false},
      {{"a", "1", "b"}, {"a", "1", "b", "", ""}, false},
      {{"a", "1", "b", "2"}, {"a", "1", "b", "2", ""}, true},
      {{"a.bin", "", "b.bin", "10", "20"}, {"a.bin", "b.bin", "10", "20", ""}, true},
      {{"a", "1", "", "", "b"}, {"a", "1", "b", "", ""}, false},
      {{"a", "1", "b", "2", "3", "extra", "more"}, {"a", "1", "b", "2", "3"}, true},
      {{"", "", "", "", "", "a", "1", "b", "2"}, {"a", "1", "b", "2", ""}, true},
  };
  for (const Case& c : cases) {
    ArgumentTexts texts = ReadArguments(c.args);
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(texts.text[i], c.texts[static_cast<size_t>(i)]);
    EXPECT_EQ(texts.Complete(), c.complete);
  }
}

TEST(BuildRequest, ConvertsTheNumbers) {
  ArgumentTexts texts = ReadArguments({"src", "FFFFFFFF", "dst", "80000000", "deadbeef"});
  CopyRequest r = BuildRequest(texts, ReadNumbers(texts));
  EXPECT_EQ(r.source_file, "src");
  EXPECT_EQ(r.dest_file, "dst");
  EXPECT_EQ(r.src_pos, 4294967295);
  EXPECT_EQ(r.dst_pos, 2147483648);
  EXPECT_EQ(r.length, 3735928559);

  texts = ReadArguments({"a.bin", "", "b.bin", "10", "20"});
  r = BuildRequest(texts, ReadNumbers(texts));
  EXPECT_EQ(r.source_file, "a.bin");
  EXPECT_EQ(r.src_pos, 11);  // "b.bin": the conversion stops at the dot
  EXPECT_EQ(r.dest_file, "10");
  EXPECT_EQ(r.dst_pos, 32);
  EXPECT_EQ(r.length, 0);
}

}  // namespace
