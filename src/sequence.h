// The tool's entry: one splice, carried out as a fixed sequence of stages, from the command line
// to the exit status.
#ifndef SPLICANT_SEQUENCE_H_
#define SPLICANT_SEQUENCE_H_

#include "output.h"

inline constexpr int kExitDone = 0;    // every end of the tool's own dialogue
inline constexpr int kExitFailed = 1;  // a failed write-back or read, or an unhandled condition

// Carries out one splice with the process's command line, writing the dialogue to `out`, and
// returns the exit status. Everything `out` holds has been passed on when it returns.
int SplicantMain(int argc, char** argv, OutputChannel& out);

#endif  // SPLICANT_SEQUENCE_H_
