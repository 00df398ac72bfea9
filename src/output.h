// The channel that carries the dialogue to standard output: a terminal gets every write at once;
// a file or pipe gets the text in blocks of 128 bytes, and the rest when asked to pass it on.
#ifndef SPLICANT_OUTPUT_H_
#define SPLICANT_OUTPUT_H_

#include <cstddef>
#include <string_view>

#include "text.h"

// Where the channel's bytes finally go. Tests substitute their own.
using OutputSink = void (*)(void* context, const char* data, size_t size);

struct OutputChannel {
  static constexpr size_t kPendingSize = 128;

  OutputSink sink = nullptr;  // null: standard output, looked at on the first write
  void* context = nullptr;
  bool to_terminal = false;         // standard output is a terminal, as asked on the first write
  FixedText<kPendingSize> pending;  // what is yet to be passed on
};

// A failed write to standard output is not reported: the text is lost and the sequence goes on.
void Write(OutputChannel& out, std::string_view text);
// Passes on what the channel holds: at the end of the sequence, and before waiting for an answer.
void Flush(OutputChannel& out);

#endif  // SPLICANT_OUTPUT_H_
