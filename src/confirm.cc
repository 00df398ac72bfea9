#include "confirm.h"

#include "format.h"
#include "messages.h"
#include "platform/platform.h"

namespace {

constexpr int kCtrlZ = 26;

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
  for (bool at_start = true;; at_start = false) {
    int c = platform::ReadStdinByte();
    if (c == -1 || c == kCtrlZ || c == '\n')
      break;
    if (c == '\r') {
      platform::SkipStdinByte('\n');
      break;
    }
    if (at_start)
      first = c;
  }
  return first == 'Y' || first == 'y' ? Answer::kGoOn : Answer::kDeclined;
}
