// The tool's entry: one copy, run as a fixed sequence of stages, from the argument list to the
// exit status.
#ifndef SPLICANT_RUN_H_
#define SPLICANT_RUN_H_

#include <string>
#include <vector>

#include "messages.h"

inline constexpr int kExitDone = 0;    // every end of the tool's own dialogue
inline constexpr int kExitFailed = 1;  // a failed write-back or read, or an unhandled condition

// Runs one copy with the arguments after the program's name, writing the dialogue to `out`, and
// returns the exit status. Everything `out` holds has been passed on when it returns.
int RunSplicant(const std::vector<std::string>& args, OutputChannel& out);

#endif  // SPLICANT_RUN_H_
