// Text built in storage of a fixed size, never allocated: messages, the fault report, the
// progress line and the output channel's held bytes all are, so that none of them can fail for
// want of memory. What does not fit is cut off, and that is remembered.
#ifndef SPLICANT_TEXT_H_
#define SPLICANT_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

template <size_t kCapacity>
struct FixedText {
  static constexpr size_t capacity = kCapacity;
  // The count before the bytes, so that a short text touches one page of its storage; every
  // member given its value, so that one kept in static storage is there from the start, with no
  // first-use check and nothing written before it is used.
  size_t size = 0;
  bool overflow = false;  // something added did not fit
  char bytes[kCapacity] = {};

  std::string_view view() const { return {bytes, size}; }
  size_t room() const { return kCapacity - size; }
  void Clear() {
    size = 0;
    overflow = false;
  }

  // Appends as much of `text` as fits; returns how much that was.
  size_t Add(std::string_view text) {
    size_t n = text.size() < room() ? text.size() : room();
    if (n > 0)
      memcpy(bytes + size, text.data(), n);
    size += n;
    if (n < text.size())
      overflow = true;
    return n;
  }

  void AddDecimal(int64_t value) {
    char digits[24];
    size_t i = sizeof digits;
    // In the unsigned domain, so that the most negative value has a magnitude too.
    uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
      digits[--i] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
      digits[--i] = '-';
    Add({digits + i, sizeof digits - i});
  }

  // Uppercase hexadecimal digits, at least `min_digits` of them.
  void AddHex(uint64_t value, int min_digits) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    char digits[16];
    int i = sizeof digits;
    do {
      digits[--i] = kHex[value & 0xF];
      value >>= 4;
    } while ((value != 0 || static_cast<int>(sizeof digits) - i < min_digits) && i > 0);
    Add({digits + i, sizeof digits - static_cast<size_t>(i)});
  }
};

#endif  // SPLICANT_TEXT_H_
