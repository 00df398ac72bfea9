/*
 * Turns argument texts into a copy request: non-empty arguments are placed by position, the
 * numbers among them read as hexadecimal, and both joined in one record. Reading never fails; how
 * a number was read travels beside its value. BuildRequest takes the numbers already read and
 * drops that detail.
 */
#include "arguments.h"

#include <limits>

bool ArgumentTexts::Complete() const {
  for (int i = 0; i < 4; ++i) {
    if (text[i].empty())
      return false;
  }
  return true;
}

ArgumentTexts ReadArguments(const std::vector<std::string>& args) {
  ArgumentTexts texts;
  int position = 0;
  for (const std::string& arg : args) {
    // Stops before a sixth text would be stored past the end of the array.
    if (position == 5)
      break;
    if (!arg.empty())
      texts.text[position++] = arg;
  }
  return texts;
}

ReadNumber ReadHexArgument(std::string_view text) {
  constexpr uint64_t kLargest = std::numeric_limits<int64_t>::max();
  ReadNumber read;
  uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else {
      break;
    }
    // A position that cannot be reached is better than one the user never named: a number too
    // large for a file offset stays the largest offset, and writing there fails.
    if (value > (kLargest - digit) / 16) {
      read.value = static_cast<int64_t>(kLargest);
      read.how = NumberReading::kTooLarge;
      return read;
    }
    // Cannot overflow after the test above: 7FFFFFFFFFFFFFF followed by F gives exactly the
    // largest offset and still counts as whole.
    value = value * 16 + digit;
  }
  read.value = static_cast<int64_t>(value);
  if (i < text.size()) {
    read.stop = i;
    // "0x10" stops at the x with i at 1 and value 0; "00x10" stops at 2 and is kStopped.
    if (i == 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      read.how = NumberReading::kPrefixed;
    } else if (i == 0 && (text[0] == '-' || text[0] == '+')) {
      read.how = NumberReading::kSigned;
    } else {
      read.how = NumberReading::kStopped;
    }
  }
  return read;
}

int64_t HexArgumentValue(std::string_view text) {
  return ReadHexArgument(text).value;
}

ArgumentNumbers ReadNumbers(const ArgumentTexts& texts) {
  ArgumentNumbers numbers;
  if (!texts.text[4].empty())
    numbers.length = ReadHexArgument(texts.text[4]);
  numbers.src_pos = ReadHexArgument(texts.text[1]);
  numbers.dst_pos = ReadHexArgument(texts.text[3]);
  return numbers;
}

CopyRequest BuildRequest(const ArgumentTexts& texts, const ArgumentNumbers& numbers) {
  CopyRequest request;
  request.source_file = texts.text[0];
  request.dest_file = texts.text[2];
  // A missing length, "0" and "0x20" all arrive here as 0, which stands for the whole source.
  request.length = numbers.length.value;
  request.src_pos = numbers.src_pos.value;
  request.dst_pos = numbers.dst_pos.value;
  return request;
}
