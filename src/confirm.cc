#include "confirm.h"

#include "platform/platform.h"

namespace {

constexpr int kCtrlZ = 26;
// An answer line without end (standard input from /dev/zero) counts as ended here; nothing past
// it is taken.
constexpr int kLongestAnswer = 4096;

}  // namespace

Answer ConfirmOverwrite(OutputChannel& out, std::string_view prompt, bool on_stderr,
                        bool interruptible) {
  Write(out, prompt);
  // The question must be readable, on a pipe too, before the answer is awaited.
  Flush(out);
  if (on_stderr)
    platform::WriteStderr(prompt.data(), prompt.size());
  // Only once the prompt is out: a write that waits for its reader still ends at an interrupt.
  if (interruptible)
    platform::CatchInterrupts();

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
  // An interrupt ends the wait, or came with the answer: either way nothing is to be done.
  if (platform::Interrupted())
    return Answer::kInterrupted;
  return first == 'Y' || first == 'y' ? Answer::kGoOn : Answer::kDeclined;
}
