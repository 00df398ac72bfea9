#include "fault.h"

#include <string_view>

void FormatFaultReport(const Fault& fault, const char* module, FaultReport& out) {
  // The line end always fits: the text before it is cut to leave room for it.
  FixedText<1024> text;
  std::string_view message = fault.message;
  text.Add("Exception ");
  text.Add(fault.kind);
  text.Add(" in module ");
  text.Add(module);
  text.Add(" at ");
  text.AddHex(fault.location, 8);
  text.Add(".\n");
  text.Add(message);
  if (!message.empty() && message.back() != '.')
    text.Add(".");
  out.Clear();
  out.Add(text.view());
  out.Add("\r\n");
}
