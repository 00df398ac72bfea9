/*
 * Checks how the texts of a command line become the names and numbers of a copy request. Single
 * texts are read as hexadecimal first, for their value and then for how the reading went, with
 * both readers held to the same value. Whole argument lists are then placed into five positions.
 * Last, the path is run end to end: ReadArguments fills the positions, ReadNumbers reads numbers
 * from those texts, and BuildRequest joins both into a CopyRequest.
 */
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
  // The leading hex digits make the value, and a text that starts with none gives 0. The limit
  // goes by size, not by digit count: "10000000000000000" is 2 to the 64th, which would wrap to 0
  // in 64 bits but must give kLargest, while a long run of zeros before "ff" still gives 255.
  // "80000000" must stay positive, where a signed 32-bit step on the way would turn it negative.
  const HexCase cases[] = {
      {.text = "10", .value = 16},
      {.text = "1a", .value = 26},
      {.text = "1A", .value = 26},
      {.text = "7FFFFFFF", .value = 2147483647},
      {.text = "80000000", .value = 2147483648},
      {.text = "FFFFFFFF", .value = 4294967295},
      {.text = "deadbeef", .value = 3735928559},
      {.text = "000000010", .value = 16},
      {.text = "100000000", .value = 4294967296},
      {.text = "123456789", .value = 4886718345},
      {.text = "1FFFFFFFF", .value = 8589934591},
      {.text = "7FFFFFFFFFFFFFFF", .value = kLargest},
      {.text = "7FFFFFFFFFFFFFFE", .value = kLargest - 1},
      {.text = "8000000000000000", .value = kLargest},
      {.text = "FFFFFFFFFFFFFFFF", .value = kLargest},
      {.text = "10000000000000000", .value = kLargest},
      {.text = "123456789abcdef0123456789", .value = kLargest},
      {.text = "0000000000000000000000ff", .value = 255},
      {.text = "00000000000000000007FFFFFFFFFFFFFFFF", .value = kLargest},
      {.text = "1G", .value = 1},
      {.text = "12 ", .value = 18},
      {.text = "G1", .value = 0},
      {.text = "-12", .value = 0},
      {.text = "+12", .value = 0},
      {.text = " 12", .value = 0},
      {.text = "0x10", .value = 0},
      {.text = "$10", .value = 0},
      {.text = "", .value = 0},
      {.text = "12\xc3\xa9", .value = 18},   // a byte from 80 up ends the number
      {.text = "\xef\xbc\x91", .value = 0},  // a fullwidth digit one is no digit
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
    // Index of the character that ended the number: 2 for the x of "10x1". The 0 in rows of
    // another reading is a filler and is not compared.
    size_t stop;  // for kStopped
  };
  // Some texts fit two readings, and the rows fix which one wins: "12345678901234567890M" is too
  // large rather than stopped at the M, and a bare "0x" is prefixed though no digit follows.
  // 8000000000000000, one above INT64_MAX, is the first value told as too large.
  const Case cases[] = {
      {.text = "1be", .how = NumberReading::kWhole, .stop = 0},
      {.text = "", .how = NumberReading::kWhole, .stop = 0},
      {.text = "7FFFFFFFFFFFFFFF", .how = NumberReading::kWhole, .stop = 0},
      {.text = "000000007FFFFFFFFFFFFFFF",
       .how = NumberReading::kWhole,
       .stop = 0},  // leading zeros are no surprise
      {.text = "0x1be", .how = NumberReading::kPrefixed, .stop = 0},
      {.text = "0X1BE", .how = NumberReading::kPrefixed, .stop = 0},
      {.text = "-8", .how = NumberReading::kSigned, .stop = 0},
      {.text = "+8", .how = NumberReading::kSigned, .stop = 0},
      {.text = "1M", .how = NumberReading::kStopped, .stop = 1},
      {.text = "0x", .how = NumberReading::kPrefixed, .stop = 0},
      {.text = "10x1", .how = NumberReading::kStopped, .stop = 2},
      {.text = " 12", .how = NumberReading::kStopped, .stop = 0},
      {.text = "x", .how = NumberReading::kStopped, .stop = 0},
      {.text = "8000000000000000", .how = NumberReading::kTooLarge, .stop = 0},
      {.text = "12345678901234567890", .how = NumberReading::kTooLarge, .stop = 0},
      {.text = "12345678901234567890M", .how = NumberReading::kTooLarge, .stop = 0},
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
    // Four texts are enough; the fifth may be missing.
    bool complete;
  };
  const Case cases[] = {
      {.args = {}, .texts = {"", "", "", "", ""}, .complete = false},
      {.args = {"a", "1", "b"}, .texts = {"a", "1", "b", "", ""}, .complete = false},
      {.args = {"a", "1", "b", "2"}, .texts = {"a", "1", "b", "2", ""}, .complete = true},
      {.args = {"a.bin", "", "b.bin", "10", "20"},
       .texts = {"a.bin", "b.bin", "10", "20", ""},
       .complete = true},
      {.args = {"a", "1", "", "", "b"}, .texts = {"a", "1", "b", "", ""}, .complete = false},
      {.args = {"a", "1", "b", "2", "3", "extra", "more"},
       .texts = {"a", "1", "b", "2", "3"},
       .complete = true},
      {.args = {"", "", "", "", "", "a", "1", "b", "2"},
       .texts = {"a", "1", "b", "2", ""},
       .complete = true},
  };
  for (const Case& c : cases) {
    ArgumentTexts texts = ReadArguments(c.args);
    // Each row must list all five positions, with "" for the unfilled ones, or this index would
    // run past its vector.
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

  // Dropping the empty argument moves the later ones one place forward, so "b.bin" lands where a
  // number is read, "10" becomes a file name and "20" is read as hex, 32. No fifth text is left,
  // so the length is 0.
  texts = ReadArguments({"a.bin", "", "b.bin", "10", "20"});
  r = BuildRequest(texts, ReadNumbers(texts));
  EXPECT_EQ(r.source_file, "a.bin");
  EXPECT_EQ(r.src_pos, 11);  // "b.bin": the conversion stops at the dot
  EXPECT_EQ(r.dest_file, "10");
  EXPECT_EQ(r.dst_pos, 32);
  EXPECT_EQ(r.length, 0);
}

}  // namespace
