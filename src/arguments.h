// The command line's arguments: which texts they are, when the usage screen is due, and how the
// hexadecimal numbers are read.
#ifndef SPLICANT_ARGUMENTS_H_
#define SPLICANT_ARGUMENTS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct CopyRequest {
  std::string source_file;
  int64_t src_pos = 0;
  std::string dest_file;
  int64_t dst_pos = 0;
  int64_t length = 0;  // 0: the whole source, decided once the source is known
};

// The five argument texts at positions 1 to 5. Empty arguments are no arguments: they are left
// out before positions are counted. Arguments past the fifth are ignored; a missing one is empty.
struct ArgumentTexts {
  std::string text[5];
  bool Complete() const;  // the first four are all there
};
ArgumentTexts ReadArguments(const std::vector<std::string>& args);

// Reads the leading hexadecimal digits of `text` (no prefix, no sign). Never fails: a text with no
// leading digit is 0. Every digit counts; a number past 7FFFFFFFFFFFFFFF is that largest value,
// never wrapped or cut, so no value is negative.
int64_t HexArgumentValue(std::string_view text);

// How a number's text was read, where that may not be what was meant.
enum class NumberReading {
  kWhole,     // every character is a digit, and the value is what they say
  kPrefixed,  // 0x or 0X before the digits: read as 0
  kSigned,    // a sign before the digits: read as 0
  kStopped,   // another character ends the digits early: the digits before it count
  kTooLarge,  // the digits say more than 7FFFFFFFFFFFFFFF: read as that
};
struct ReadNumber {
  int64_t value = 0;  // as HexArgumentValue reads it
  NumberReading how = NumberReading::kWhole;
  size_t stop = 0;  // for kStopped: where the first character that is no digit stands
};
ReadNumber ReadHexArgument(std::string_view text);

// How the numbers of a complete set of arguments were read: the one reading that the request is
// built from and that a person is told about.
struct ArgumentNumbers {
  ReadNumber src_pos;
  ReadNumber dst_pos;
  ReadNumber length;  // of no text where no length was given: 0
};
// Reads the numbers of a complete set of arguments: length (when given), then src_pos, then
// dst_pos.
ArgumentNumbers ReadNumbers(const ArgumentTexts& texts);

// The request of a complete set of arguments, its numbers as `numbers` read them.
CopyRequest BuildRequest(const ArgumentTexts& texts, const ArgumentNumbers& numbers);

#endif  // SPLICANT_ARGUMENTS_H_
