// Copying a run of bytes between two open files.
#ifndef SPLICANT_COPY_H_
#define SPLICANT_COPY_H_

#include <cstdint>
#include <memory>

#include "ending.h"
#include "platform/platform.h"
#include "write_event.h"

// The copy's one buffer, made before anything is changed, so that a lack of memory is met while
// nothing needs undoing: as large as the run, up to 1 MiB, whatever the run. It starts on a page
// boundary: a loop of 1 MiB reads and writes through a buffer 16 bytes past one took 2.3 (tmpfs)
// to 3.3 (ext4) times as long for 1 GiB.
struct CopyBuffer {
  struct Release {
    void operator()(char* block) const;
  };
  using Block = std::unique_ptr<char[], Release>;
  Block bytes;
  int64_t size = 0;
  bool zeroed = false;  // it holds zeros, ready for a hole
};
// `size` bytes that start on a page, as the copy's buffer does; null when the memory cannot be
// had.
CopyBuffer::Block PageAlignedBlock(size_t size);
// False when the memory cannot be had.
bool MakeCopyBuffer(int64_t length, CopyBuffer& buffer);

// What a copy tells of itself as it goes, and what it checks before each step.
struct CopyTrack {
  // Told kCopied with `done` after each step; it may throw, and the copy then stops where it is.
  Watcher* watcher = nullptr;
  int64_t done = 0;  // the run's bytes done so far, holes included
  // Every byte of the destination the system took from the copy lies in [written_start,
  // written_end); empty while the two are equal. A call that failed wrote nothing, so this is
  // exact after a failure too.
  int64_t written_start = 0, written_end = 0;
  // The last write the system took: [last_start, last_end). One under way while another program
  // cuts the file lands past that cut all the same, and grows the file again up to its end.
  int64_t last_start = 0, last_end = 0;
  // The byte the write before the last one wrote nearest to it: its last (a copy towards the
  // end) or its first (a copy from the back). Where the last write joined that one, the byte just
  // beside it; past a hole a sparse run left unwritten, the byte before that hole. -1 while there
  // was only one write.
  int64_t previous_byte = -1;
  // Where not -1, the size the destination must still have before each step that may write:
  // a shorter one (another program cut it, ignoring the lock) stops the copy with
  // Outcome::CutShort and the size it has.
  int64_t least_size = -1;
  // Where true (platform::WritesShowAsData), the last byte written must still read as data
  // before each step that may write: another program that cut the file below it and grew it
  // again left a hole there, which the size alone does not show. It stops the copy as a cut does.
  bool holes_tell = false;
  // Where true, every 4 KiB block of the destination the run covers is written by one call, and
  // the system's own copy is left out where it would split one (the source's offsets not lined
  // up with the destination's): a kill, which the system acts on between the pages of a write,
  // never between two calls' parts of one page, then leaves each block old or new, as the
  // journal can tell them.
  bool whole_blocks = false;

  bool AnyWritten() const { return written_end > written_start; }
};

// Whether what the copy wrote is still there, as far as one or two questions of the file can
// tell: with `track.holes_tell`, a hole where its last byte went ends kWriteFailed with
// Cause::kCutShort and where the hole begins, the end the other program cut the file to. Every
// byte written lies at or below that last one, so a cut that took any of them took it too, save
// where a write under way at the cut landed past it and holds that byte again: the byte the write
// before it wrote nearest to it is asked too. Both are the copy's own; the holes a sparse run
// leaves unwritten hold neither.
Outcome CheckWritten(const platform::File& to, const CopyTrack& track);

// Copies `length` bytes as if through one buffer holding the whole run: where both files may be
// the same and the ranges overlap, the run is the bytes as they were before. Holes of the source
// (sparse files) are not filled where the destination holds no data either; where it does, they
// are written as zeros, and no space the destination has is freed. Stops between steps once an
// interrupt has been caught. Ends kGoOn, kReadFailed, kWriteFailed or kInterrupted. `track`,
// where given, follows the copy (see CopyTrack).
Outcome CopyRun(const platform::File& from, int64_t from_pos, const platform::File& to,
                int64_t to_pos, int64_t length, CopyBuffer& buffer, CopyTrack* track = nullptr);
// The same, where the caller has already asked how the two files relate (platform::Relate).
Outcome CopyRun(const platform::File& from, int64_t from_pos, const platform::File& to,
                int64_t to_pos, int64_t length, platform::Relation relation, CopyBuffer& buffer,
                CopyTrack* track = nullptr);

// Copies `size` bytes as they read, holes as zeros, between two files known to be apart, to the
// end whatever is caught meanwhile: for putting bytes back. Ends kGoOn, kReadFailed or
// kWriteFailed.
Outcome CopyWhole(const platform::File& from, int64_t from_pos, const platform::File& to,
                  int64_t to_pos, int64_t size, CopyBuffer& buffer);

// The data of a file between `from` and `to`, as the system reports it. Where it cannot tell
// (the file system, or a device), everything is data, which is always right, only slower.
struct DataRange {
  int64_t start, end;  // start == to: no more data
};
DataRange NextDataIn(const platform::File& file, int64_t from, int64_t to);
// Where the hole that ends at `at` begins: the lowest offset from which `file` holds no data up
// to `at`; `at` itself where the byte before it is data, or where the system cannot tell holes.
// Halved towards, one look at the data a step, so that a file of many pieces costs few looks.
int64_t HoleEndingAt(const platform::File& file, int64_t at);

// Reads all `size` bytes at `offset`, however many calls that takes. Ends kGoOn, kReadFailed
// with the system's error code, or kReadFailed with Cause::kSourceShrank where the file ends
// first.
Outcome ReadWhole(const platform::File& file, char* buffer, int64_t size, int64_t offset);

// Writes all `size` bytes at `offset`, however many calls that takes. Ends kGoOn or
// kWriteFailed.
Outcome WriteWhole(const platform::File& file, const char* buffer, int64_t size, int64_t offset);

// Copies a run in memory (the bytes taken from a stream) to `to_pos`, stopping between steps once
// an interrupt has been caught, and followed by `track` as CopyRun is.
Outcome CopyBytes(const char* data, int64_t size, const platform::File& to, int64_t to_pos,
                  CopyTrack* track = nullptr);

#endif  // SPLICANT_COPY_H_
