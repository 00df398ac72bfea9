#include "output.h"

#include <cstring>

#include "platform/platform.h"

void Put(OutputChannel& out, std::string_view text) {
  if (out.sink == nullptr) {
    out.sink = [](void*, const char* data, size_t size) { platform::WriteStdout(data, size); };
    out.terminal = platform::StdoutIsTerminal();
  }
  if (out.terminal) {
    if (!text.empty())
      out.sink(out.context, text.data(), text.size());
    return;
  }
  while (!text.empty()) {
    size_t room = OutputChannel::kHeldSize - out.held_count;
    size_t n = text.size() < room ? text.size() : room;
    memcpy(out.held + out.held_count, text.data(), n);
    out.held_count += n;
    text.remove_prefix(n);
    if (out.held_count == OutputChannel::kHeldSize)
      PassOn(out);
  }
}

void PassOn(OutputChannel& out) {
  if (out.held_count == 0)
    return;
  out.sink(out.context, out.held, out.held_count);
  out.held_count = 0;
}
