// A condition the sequence does not handle (memory exhausted, a message too long to format). It
// ends the sequence with a report in the program's words and exit status 1.
#ifndef SPLICANT_FAULT_H_
#define SPLICANT_FAULT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

struct Fault {
  const char* kind;     // "EOutOfMemory", "EConvertError"
  const char* message;  // without a closing full stop
  uint32_t location;    // where in the program the fault was met
};

// Faults as met at the caller's own place in the program. The texts are fixed, so that reporting
// a fault needs no memory.
Fault OutOfMemoryFault();
Fault ConvertFault();

// The report for a fault, cut to 1024 characters, then CR LF.
struct FaultReport {
  char bytes[1024 + 2];
  size_t size = 0;
  std::string_view view() const { return {bytes, size}; }
};
void FormatFaultReport(const Fault& fault, const char* module, FaultReport& out);

#endif  // SPLICANT_FAULT_H_
