// A condition the sequence does not handle (memory exhausted, a message too long to format). It
// ends the sequence with a report in the program's words and exit status 1.
#ifndef SPLICANT_FAULT_H_
#define SPLICANT_FAULT_H_

#include <cstdint>

#include "text.h"

struct Fault {
  const char* kind;     // "EOutOfMemory", "EConvertError"
  const char* message;  // without a closing full stop
  uint32_t location;    // the place shown in the report, fixed for each kind
};

// The texts are fixed, so that reporting a fault needs no memory.
inline constexpr Fault kOutOfMemory = {"EOutOfMemory", "Out of memory", 0x00403A6Cu};
inline constexpr Fault kConvertFault = {"EConvertError",
                                        "Format result longer than 4096 characters", 0x00408B2Du};

// The report for a fault, cut to 1024 characters, then CR LF.
using FaultReport = FixedText<1024 + 2>;
void FormatFaultReport(const Fault& fault, const char* module, FaultReport& out);

#endif  // SPLICANT_FAULT_H_
