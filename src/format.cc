#include "format.h"

#include <cstring>

namespace {

// Appends to a fixed buffer; remembers whether anything did not fit.
struct Appender {
  char* bytes;
  size_t capacity;
  size_t size = 0;
  bool overflow = false;

  void Add(std::string_view text) {
    size_t room = capacity - size;
    size_t n = text.size() < room ? text.size() : room;
    if (n > 0)
      memcpy(bytes + size, text.data(), n);
    size += n;
    if (n < text.size())
      overflow = true;
  }

  void AddDecimal(int64_t value) {
    char digits[24];
    size_t i = sizeof digits;
    // Work in the unsigned domain so that the most negative value has a magnitude too.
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
};

}  // namespace

bool FormatMessage(std::string_view templ, std::initializer_list<MessageArg> args,
                   FormattedMessage& out) {
  Appender a{out.bytes, sizeof out.bytes};
  const MessageArg* next = args.begin();
  for (size_t i = 0; i < templ.size(); ++i) {
    char c = templ[i];
    if (c == '%' && i + 1 < templ.size() && next != args.end()) {
      char kind = templ[i + 1];
      if (kind == 's' || kind == 'd') {
        if (next->is_number) {
          a.AddDecimal(next->number);
        } else {
          a.Add(next->text);
        }
        ++next;
        ++i;
        continue;
      }
    }
    a.Add({&c, 1});
  }
  out.size = a.size;
  return !a.overflow;
}
