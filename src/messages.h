// The fixed texts of the console dialogue. %s takes a file name unchanged, %d a number in
// decimal; arguments go left to right. Every message but the prompt is followed by kLineEnd.
#ifndef SPLICANT_MESSAGES_H_
#define SPLICANT_MESSAGES_H_

#include <string_view>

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

#endif  // SPLICANT_MESSAGES_H_
