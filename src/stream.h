// A source that can be read only once, front to back: a pipe, a FIFO, a socket, a character
// device (a terminal, /dev/urandom). It has no size and no positions, so the bytes a splice needs
// are taken from it before anything is shown or asked: src_pos bytes are read and dropped, then
// the run is taken, into memory up to kStreamInMemory and past that in a temporary file without a
// name. Memory stays flat whatever the stream holds. A stream that ends early is a shorter source.
#ifndef SPLICANT_STREAM_H_
#define SPLICANT_STREAM_H_

#include <cstdint>
#include <memory>
#include <string>

#include "arguments.h"
#include "copy.h"
#include "ending.h"
#include "files.h"
#include "write_event.h"

// The most of a stream taken into memory; a longer one goes to a temporary file.
inline constexpr int64_t kStreamInMemory = int64_t{1} << 20;

// What was taken from a stream source (OpenedFile::stream).
struct TakenStream {
  int64_t size = 0;  // the count of bytes taken
  // The bytes taken, when they are in memory; null when they went to a file, which is then the
  // source.
  CopyBuffer::Block bytes;
  const char* InMemory() const { return bytes.get(); }
};

// Opens the source: a stream for reading only (opened for writing too, a pipe or a FIFO would never
// end), anything else as OpenExistingFile does. False when it cannot be opened.
bool OpenSource(const std::string& name, OpenedFile& opened);

// When `source` is a stream, takes the request's run from it: `request.src_pos` bytes are skipped
// by reading, then `request.length` bytes are taken, or all to the end for a length of 0; no byte
// past the run is read, so whatever follows it is left for the next reader. Afterwards the source
// is what was taken: `request.src_pos` is 0 and `source.size` the count taken; `source.file` is
// the temporary file when the bytes went to one (the stream is then closed), else the stream,
// still open, with the bytes in `taken.bytes`. Anything but a stream is left as it is. Whenever
// the source is standard input, stream or not, that reads as its end from now on: the rest of a
// source is no answer.
// Ends kGoOn; kReadFailed when the stream cannot be read, or its bytes find no room in a temporary
// file; kOutOfMemory when the buffer cannot be had.
// `watcher`, when not null, is told as the stream is read. `fresh_dest`, when not null, is the
// destination `request.dest_file`, which does not exist: bytes too many for memory then go
// straight into it, at `request.dst_pos`, where it can be made without any name
// (`fresh_dest->filled`), instead of into a temporary file to be copied from later; the source is
// then left as the stream. How writing there failed goes to `fresh_dest->fill_failed`, and the
// stream is still read to its end, so that its size is known as ever.
Outcome TakeStream(OpenedFile& source, CopyRequest& request, TakenStream& taken,
                   Watcher* watcher = nullptr, Destination* fresh_dest = nullptr);

#endif  // SPLICANT_STREAM_H_
