/*
 * Sends text straight to a terminal, and otherwise gathers it in pending, which Flush empties
 * whenever it fills. The remainder stays there until the caller flushes.
 */
#include "output.h"

#include "platform/platform.h"

void Write(OutputChannel& out, std::string_view text) {
  if (out.sink == nullptr) {
    out.sink = [](void*, const char* data, size_t size) { platform::WriteStdout(data, size); };
    out.to_terminal = platform::StdoutIsTerminal();
  }
  if (out.to_terminal) {
    if (!text.empty())
      out.sink(out.context, text.data(), text.size());
    return;
  }
  while (!text.empty()) {
    text.remove_prefix(out.pending.Add(text));
    if (out.pending.room() == 0)
      Flush(out);
  }
}

void Flush(OutputChannel& out) {
  // Also covers a channel never written to, whose sink may still be null.
  if (out.pending.size == 0)
    return;
  out.sink(out.context, out.pending.bytes, out.pending.size);
  out.pending.Clear();
}
