// The question before existing data is overwritten: the prompt, and the answer line read back.
#ifndef SPLICANT_CONFIRM_H_
#define SPLICANT_CONFIRM_H_

#include <cstdint>
#include <string_view>

#include "output.h"

enum class Answer { kGoOn, kDeclined, kPromptTooLong };

// Shows the prompt (passed on at once, on a pipe too) and reads the answer line from standard
// input: it goes on only when the line begins with "Y" or "y". The line ends at CR, LF or Ctrl-Z,
// at the end of input, or after 4096 bytes; a CR with one LF after it (when that LF is already
// there), or an LF, is taken with it, and nothing after the line is read.
Answer ConfirmOverwrite(OutputChannel& out, std::string_view dest_file, int64_t length,
                        int64_t dst_pos);

#endif  // SPLICANT_CONFIRM_H_
