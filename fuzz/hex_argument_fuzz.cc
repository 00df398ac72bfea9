// HexArgumentValue against a second reading of the same rule: the value of at most eight
// significant digits of the leading run of hexadecimal digits, whatever follows that run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "arguments.h"

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int32_t Expected(std::string_view text) {
  size_t run = 0;
  while (run < text.size() && IsHexDigit(text[run]))
    ++run;
  std::string digits(text.substr(0, run));
  size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "0" : digits.substr(first, 8);
  return static_cast<int32_t>(static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  int32_t value = HexArgumentValue(text);
  if (value != Expected(text))
    abort();

  // Nothing after the first byte that is no digit counts.
  size_t stop = 0;
  while (stop < text.size() && IsHexDigit(text[stop]))
    ++stop;
  if (stop < text.size() && HexArgumentValue(text.substr(0, stop + 1)) != value)
    abort();
  return 0;
}
