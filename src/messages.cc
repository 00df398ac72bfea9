/*
 * Fills message templates and fault reports into fixed buffers, and carries text to an output
 * channel. Both formatters write through Appender, which cuts what does not fit and remembers that
 * it did. Put picks the sink on first use and holds text back unless it goes to a terminal; PassOn
 * hands over what is held, so it must follow the last Put.
 */
#include "messages.h"

#include <cstring>

#include "platform/platform.h"

namespace {

// Appends to a fixed buffer; remembers whether anything did not fit.
struct Appender {
  char* bytes;
  size_t capacity;
  size_t size = 0;
  bool overflow = false;

  void Add(std::string_view text) {
    // size never passes capacity, so room cannot wrap; a text too long keeps its first bytes.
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
    // Digits fill from the end, lowest first: -42 stores 2, 4, then the sign. The body runs once
    // even for 0, which gives "0".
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
    // A '%' with no argument left, or before another letter, is copied as it stands. The
    // argument's own type, not the letter, picks the form, and inserted text is not scanned again.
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

void Put(OutputChannel& out, std::string_view text) {
  if (out.sink == nullptr) {
    out.sink = [](void*, const char* data, size_t size) { platform::WriteStdout(data, size); };
    out.terminal = platform::StdoutIsTerminal();
  }
  if (out.terminal) {
    if (!text.empty())
      out.sink(out.context, text.data(), text.size());
    return;
  }
  while (!text.empty()) {
    size_t room = OutputChannel::kHeldSize - out.held_count;
    size_t n = text.size() < room ? text.size() : room;
    memcpy(out.held + out.held_count, text.data(), n);
    out.held_count += n;
    text.remove_prefix(n);
    // Emptying a full buffer at once leaves room for the next pass, which could otherwise take
    // nothing and never end.
    if (out.held_count == OutputChannel::kHeldSize)
      PassOn(out);
  }
}

void PassOn(OutputChannel& out) {
  if (out.held_count == 0)
    return;
  out.sink(out.context, out.held, out.held_count);
  out.held_count = 0;
}

Fault OutOfMemoryFault(const void* where) {
  return {"EOutOfMemory", "Out of memory", platform::CodeLocation(where)};
}

Fault ConvertFault(const void* where) {
  return {"EConvertError", "Format result longer than 4096 characters",
          platform::CodeLocation(where)};
}

void FormatFaultReport(const Fault& fault, const char* module, FaultReport& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char location[8];
  for (int i = 0; i < 8; ++i)
    location[i] = kHex[(fault.location >> (28 - 4 * i)) & 0xF];

  std::string_view message = fault.message;
  Appender a{out.bytes, 1024};
  a.Add("Exception ");
  a.Add(fault.kind);
  a.Add(" in module ");
  a.Add(module);
  a.Add(" at ");
  a.Add({location, sizeof location});
  a.Add(".\n");
  a.Add(message);
  if (!message.empty() && message.back() != '.')
    a.Add(".");
  // The line end goes in past Appender's 1024 bytes, so a cut report still gets it; out.bytes must
  // hold 1026.
  memcpy(out.bytes + a.size, "\r\n", 2);
  out.size = a.size + 2;
}
