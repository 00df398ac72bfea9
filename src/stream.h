// A source that can be read only once, front to back: a pipe, a FIFO, a socket, a character
// device (a terminal, /dev/urandom). It has no size and no positions, so the bytes a splice needs
// are taken from it before anything is shown or asked: src_pos bytes are read and dropped, then
// the run is taken, into memory up to kStreamInMemory and past that in a temporary file without a
// name. Memory stays flat whatever the stream holds. A stream that ends early is a shorter source.
#ifndef SPLICANT_STREAM_H_
#define SPLICANT_STREAM_H_

#include <cstdint>
#include <string>

#include "arguments.h"
#include "ending.h"
#include "files.h"
#include "write_event.h"

// The most of a stream taken into memory; a longer one goes to a temporary file.
inline constexpr int64_t kStreamInMemory = int64_t{1} << 20;

// Opens the source: a stream for reading only (opened for writing too, a pipe or a FIFO would never
// end), anything else as OpenExistingFile does. False when it cannot be opened.
bool OpenSource(const std::string& name, OpenedFile& opened);

// The source the run is read from, or how taking it failed.
struct TakenSource {
  Outcome outcome;  // kGoOn, or how taking it failed
  Source source;
};

// The source as the run is read from it. Anything but a stream is that file, the run starting at
// `request.src_pos`. From a stream, the request's run is taken: `request.src_pos` bytes are
// skipped by reading, then `request.length` bytes are taken, or all to the end for a length of 0;
// no byte past the run is read, so whatever follows it is left for the next reader. The source is
// then what was taken, the run starting at 0: in memory (`in_memory`, with the stream still
// open), or in a temporary file (the stream closed). Whenever the source is standard input,
// stream or not, that reads as its end from now on: the rest of a source is no answer.
// Ends kGoOn; kReadFailed when the stream cannot be read, or its bytes find no room in a temporary
// file; kOutOfMemory when the buffer cannot be had.
// `watcher`, when not null, is told as the stream is read. `fresh_dest`, when not null, is the
// destination, to be made (Destination::ToMake): bytes too many for memory then go straight into
// it, at `request.dst_pos`, where it can be made without any name (it becomes Destination::Filled),
// instead of into a temporary file to be copied from later; the source is then the stream, its run
// in neither. Where writing there fails, it becomes Destination::FillFailed, and the stream is
// still read to its end, so that its size is known as ever.
TakenSource TakeStream(OpenedFile opened, const CopyRequest& request, Watcher* watcher = nullptr,
                       Destination* fresh_dest = nullptr);

#endif  // SPLICANT_STREAM_H_
