#include "arguments.h"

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

int32_t HexArgumentValue(std::string_view text) {
  uint32_t value = 0;
  for (char c : text) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      break;
    }
    if (value > 0x0FFFFFFFu)
      break;
    value = value * 16 + digit;
  }
  return static_cast<int32_t>(value);
}

CopyRequest BuildRequest(const ArgumentTexts& texts) {
  CopyRequest request;
  request.source_file = texts.text[0];
  request.dest_file = texts.text[2];
  if (!texts.text[4].empty())
    request.length = HexArgumentValue(texts.text[4]);
  request.src_pos = HexArgumentValue(texts.text[1]);
  request.dst_pos = HexArgumentValue(texts.text[3]);
  if (request.src_pos < 0)
    request.src_pos = 0;
  if (request.dst_pos < 0)
    request.dst_pos = 0;
  return request;
}
