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
    if (position == 5)
      break;
    if (!arg.empty())
      texts.text[position++] = arg;
  }
  return texts;
}

int64_t HexArgumentValue(std::string_view text) {
  constexpr uint64_t kLargest = std::numeric_limits<int64_t>::max();
  uint64_t value = 0;
  for (char c : text) {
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
    if (value > (kLargest - digit) / 16)
      return static_cast<int64_t>(kLargest);
    value = value * 16 + digit;
  }
  return static_cast<int64_t>(value);
}

CopyRequest BuildRequest(const ArgumentTexts& texts) {
  CopyRequest request;
  request.source_file = texts.text[0];
  request.dest_file = texts.text[2];
  if (!texts.text[4].empty())
    request.length = HexArgumentValue(texts.text[4]);
  request.src_pos = HexArgumentValue(texts.text[1]);
  request.dst_pos = HexArgumentValue(texts.text[3]);
  return request;
}
