#include "confirm.h"

#include "format.h"
#include "messages.h"
#include "platform/platform.h"

namespace {

constexpr int kCtrlZ = 26;
// An answer line without end (standard input from /dev/zero) counts as ended here; nothing past
// it is taken.
constexpr int kLongestAnswer = 4096;

}  // namespace

Answer ConfirmOverwrite(OutputChannel& out, std::string_view dest_file, int64_t length,
                        int64_t dst_pos) {
  FormattedMessage prompt;
  if (!FormatMessage(MsgOverwritePrompt, {dest_file, length, dst_pos}, prompt))
    return Answer::kPromptTooLong;
  Put(out, prompt.view());
  // The question must be readable, on a pipe too, before the answer is awaited.
  PassOn(out);

  int first = -1;
  for (int taken = 0; taken < kLongestAnswer; ++taken) {
    int c = platform::ReadStdinByte();
    if (c == -1 || c == kCtrlZ || c == '\n')
      break;
    if (c == '\r') {
      platform::SkipStdinByte('\n');
      break;
    }
    if (taken == 0)
      first = c;
  }
  return first == 'Y' || first == 'y' ? Answer::kGoOn : Answer::kDeclined;
}
