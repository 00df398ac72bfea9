// The console dialogue: the fixed texts, how their placeholders are filled, and the channel that
// carries them to standard output.
#ifndef SPLICANT_MESSAGES_H_
#define SPLICANT_MESSAGES_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

// Placeholders: %s takes a text unchanged, %d a number in decimal. Arguments go left to right.
inline constexpr std::string_view UsageText =
    "\r\n"
    "Splicant v1.00\r\n"
    "\r\n"
    "Usage: \r\n"
    "  splicant source_file src_pos dest_file dst_pos [length]\r\n"
    "\r\n"
    "This will copy <length> bytes from file <source_file>\r\n"
    "starting from byte in position <src_pos> into the file <dst_file> at\r\n"
    "byte position <dst_pos>. If <length> is none, all bytes will be copied.\r\n"
    "All position and length values are hexadecimal.";
inline constexpr std::string_view MsgOpenError = "Error opening file %s !";
inline constexpr std::string_view MsgBuffering = "*> Buffering file %s (%d bytes) ...";
inline constexpr std::string_view MsgOverwritePrompt =
    "** It will OVERWRITE data in the file %s\r\n"
    "   %d bytes starting at position %d !\r\n"
    "   Are you sure (Y/N) ? ";
inline constexpr std::string_view MsgAborted = "\r\nOperation aborted !";
inline constexpr std::string_view MsgWriting = "*> Writing %d bytes to the file %s";
inline constexpr std::string_view MsgReadError = "Error reading file %s !";
inline constexpr std::string_view MsgWriteError = "Error writing file %s !";

inline constexpr std::string_view kLineEnd = "\r\n";

// A longer formatted message is refused (see Fault).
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
struct FormattedMessage {
  char bytes[kMaxFormatted];
  size_t size = 0;
  std::string_view view() const { return {bytes, size}; }
};

// Fills the template's placeholders in order. False when the result would be longer than
// kMaxFormatted bytes; `out` is then unusable.
bool FormatMessage(std::string_view templ, std::initializer_list<MessageArg> args,
                   FormattedMessage& out);

// Where the channel's bytes finally go. Tests substitute their own.
using OutputSink = void (*)(void* context, const char* data, size_t size);

// Standard output as the tool uses it: a terminal gets every write at once; a file or pipe gets
// the text in blocks of 128 bytes, and the rest when asked to pass it on.
struct OutputChannel {
  static constexpr size_t kHeldSize = 128;

  OutputSink sink = nullptr;  // null: standard output, looked at on the first write
  void* context = nullptr;
  bool terminal = false;
  char held[kHeldSize];
  size_t held_count = 0;
};

void Put(OutputChannel& out, std::string_view text);
// Passes on what the channel holds: at the end of the run, and before waiting for an answer.
void PassOn(OutputChannel& out);

// A condition the run does not handle: it ends the run with a report and exit status 1.
struct Fault {
  const char* kind;     // "EOutOfMemory", "EConvertError"
  const char* message;  // without a closing full stop
  uint32_t location;    // where in the program the failing operation lies
};

// Fault kinds, ready before the run starts so that reporting one needs no memory.
Fault OutOfMemoryFault(const void* where);
Fault ConvertFault(const void* where);

// The report for a fault, in the program's words; cut to 1024 characters, then CR LF.
struct FaultReport {
  char bytes[1024 + 2];
  size_t size = 0;
  std::string_view view() const { return {bytes, size}; }
};
void FormatFaultReport(const Fault& fault, const char* module, FaultReport& out);

#endif  // SPLICANT_MESSAGES_H_
