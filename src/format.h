// Filling a message's placeholders, without the C library's formatting: a file name is never
// read as a template, and numbers look the same in every locale.
#ifndef SPLICANT_FORMAT_H_
#define SPLICANT_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "text.h"

// A longer formatted message is refused; the sequence then ends with a conversion fault.
inline constexpr size_t kMaxFormatted = 4096;

// One placeholder's value: a text for %s, a number for %d.
struct MessageArg {
  MessageArg(std::string_view t) : text(t), is_number(false) {}    // NOLINT: implicit by design
  MessageArg(const std::string& t) : text(t), is_number(false) {}  // NOLINT: implicit by design
  MessageArg(const char* t) : text(t), is_number(false) {}         // NOLINT: implicit by design
  MessageArg(int64_t n) : number(n), is_number(true) {}            // NOLINT: implicit by design
  std::string_view text;
  int64_t number = 0;
  bool is_number;
};

// A formatted message, held without any allocation.
using FormattedMessage = FixedText<kMaxFormatted>;

// Fills the template's placeholders in order. False when the result would be longer than
// kMaxFormatted bytes; `out` is then unusable.
bool FormatMessage(std::string_view templ, std::initializer_list<MessageArg> args,
                   FormattedMessage& out);

#endif  // SPLICANT_FORMAT_H_
