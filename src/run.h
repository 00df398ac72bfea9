// The tool's entry: one copy, run as a fixed sequence of stages, from the argument list to the
// exit status.
#ifndef SPLICANT_RUN_H_
#define SPLICANT_RUN_H_

#include "messages.h"

inline constexpr int kExitDone = 0;    // every end of the tool's own dialogue
inline constexpr int kExitFailed = 1;  // a failed write-back or read, or an unhandled condition

// Runs one copy with the process's command line, writing the dialogue to `out`, and returns the
// exit status. Everything `out` holds has been passed on when it returns.
int RunSplicant(int argc, char** argv, OutputChannel& out);

#endif  // SPLICANT_RUN_H_
