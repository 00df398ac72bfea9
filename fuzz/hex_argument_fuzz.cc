// HexArgumentValue against a second reading of the same rule: the value of the leading run of
// hexadecimal digits, whatever follows that run, saturated at the largest file offset.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "arguments.h"

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The significant digits of the leading run, upper case, "0" for none.
std::string SignificantDigits(std::string_view text) {
  size_t run = 0;
  while (run < text.size() && IsHexDigit(text[run]))
    ++run;
  std::string digits(text.substr(0, run));
  size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "0" : digits.substr(first);
  for (char& c : digits) {
    if (c >= 'a' && c <= 'f')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return digits;
}

int64_t Expected(const std::string& digits) {
  // Sixteen digits hold 64 bits; from 8000000000000000 on the value is past the largest offset.
  if (digits.size() > 16 || (digits.size() == 16 && digits[0] >= '8'))
    return INT64_MAX;
  return static_cast<int64_t>(std::strtoull(digits.c_str(), nullptr, 16));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  int64_t value = HexArgumentValue(text);
  std::string digits = SignificantDigits(text);
  if (value != Expected(digits))
    abort();
  if (value < 0)
    abort();

  // Below the largest offset the value is exactly the number the digits write: printed in
  // hexadecimal again, it gives the same digits.
  if (value < INT64_MAX) {
    char printed[32];
    snprintf(printed, sizeof printed, "%" PRIX64, static_cast<uint64_t>(value));
    if (digits != printed)
      abort();
  }

  // Nothing after the first byte that is no digit counts.
  size_t stop = 0;
  while (stop < text.size() && IsHexDigit(text[stop]))
    ++stop;
  if (stop < text.size() && HexArgumentValue(text.substr(0, stop + 1)) != value)
    abort();
  return 0;
}
