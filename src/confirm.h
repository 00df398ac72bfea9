// The question before existing data is overwritten: the prompt, and the answer line read back.
#ifndef SPLICANT_CONFIRM_H_
#define SPLICANT_CONFIRM_H_

#include <string_view>

#include "output.h"

enum class Answer { kGoOn, kDeclined, kInterrupted };

// Shows the prompt, formatted beforehand (passed on at once, on a pipe too), and reads the answer
// line from standard input: kGoOn only when the line begins with "Y" or "y"; kInterrupted where an
// interrupt held back (platform::CatchInterrupts) came before the answer was had. The line
// ends at CR, LF or Ctrl-Z, at the end of input, or after 4096 bytes; a CR with one LF after it
// (when that LF is already there), or an LF, is taken with it, and nothing after the line is
// read. With `on_stderr` the prompt goes to standard error as well, byte for byte: the caller asks
// for it where standard output goes elsewhere while a person at a terminal types the answer, who
// would otherwise see nothing and take the wait for a hang. With `interruptible` the interrupts
// are held back (platform::CatchInterrupts) once the prompt is out, and one ends the wait at once;
// they stay held back for the caller.
Answer ConfirmOverwrite(OutputChannel& out, std::string_view prompt, bool on_stderr = false,
                        bool interruptible = false);

#endif  // SPLICANT_CONFIRM_H_
