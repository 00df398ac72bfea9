#include "fault.h"

#include <cstring>

#include "platform/platform.h"

// Not inlined, so that the return address is the place that met the fault.
__attribute__((noinline)) Fault OutOfMemoryFault() {
  return {"EOutOfMemory", "Out of memory", platform::CodeLocation(__builtin_return_address(0))};
}

__attribute__((noinline)) Fault ConvertFault() {
  return {"EConvertError", "Format result longer than 4096 characters",
          platform::CodeLocation(__builtin_return_address(0))};
}

void FormatFaultReport(const Fault& fault, const char* module, FaultReport& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr size_t kLimit = 1024;
  size_t size = 0;
  auto add = [&](std::string_view text) {
    size_t n = text.size() < kLimit - size ? text.size() : kLimit - size;
    memcpy(out.bytes + size, text.data(), n);
    size += n;
  };
  char location[8];
  for (int i = 0; i < 8; ++i)
    location[i] = kHex[(fault.location >> (28 - 4 * i)) & 0xF];

  std::string_view message = fault.message;
  add("Exception ");
  add(fault.kind);
  add(" in module ");
  add(module);
  add(" at ");
  add({location, sizeof location});
  add(".\n");
  add(message);
  if (!message.empty() && message.back() != '.')
    add(".");
  memcpy(out.bytes + size, "\r\n", 2);
  out.size = size + 2;
}
