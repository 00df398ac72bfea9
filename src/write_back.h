// Carrying out a confirmed plan as one transaction: the destination is patched in place, never
// truncated and rewritten, and whatever way the write-back ends before it is committed (a
// failure, an interrupt, an exception), what it changed is undone: the bytes the run replaced are
// put back, the growth is cut back, a fresh file is dropped.
#ifndef SPLICANT_WRITE_BACK_H_
#define SPLICANT_WRITE_BACK_H_

#include <cstdint>

#include "ending.h"
#include "files.h"
#include "plan.h"
#include "platform/platform.h"
#include "write_event.h"

struct WriteBackResult {
  Outcome outcome;         // kWritten, or how it failed
  int64_t size_after = 0;  // the destination's size once written, as the file reports it
};

// Copies the planned run from `source` into the destination, which the write-back takes over:
// - an existing file (Destination::Existing) is locked, checked to be still what its name leads
//   to, checked to hold the run where it is a device; the bytes the run replaces in a file are
//   kept (see keep.h), then it is grown where the run reaches past its end, and the run written,
//   its size checked before each step against another program that cuts it short; a device is
//   flushed;
// - a fresh one (Destination::ToMake) is written where nobody sees it and named once complete,
//   never through an existing entry;
// - a fresh one a stream's run already went into (Destination::Filled) holds the run at its
//   place: it is only checked and named;
// - one the stream's run could not all be written into (Destination::FillFailed) ends the
//   write-back as that failure did, with nothing to do or undo.
// Everything the write-back needs is had before the first change. Interrupts are caught
// throughout. Ended before the commit, what was done is undone, the watcher is told what that
// left (a failure because another program cut the destination short names the size the undo left
// it at; one cut and grown back again, which keeps the size it was given, where the cut's hole
// begins), and then the process ends by an interrupt that was caught. Once committed, they stay
// held back: the caller tells the success first and then calls platform::ReleaseInterrupts, so
// that one that came (the watcher was told) ends the process only after the success line. The
// destination is closed when it returns. A source whose run is in memory is copied from there.
WriteBackResult WriteBack(const SplicePlan& plan, const Source& source, Destination dest,
                          Watcher* watcher = nullptr);

// Whether the planned run over an existing regular file `old_size` bytes long gets a journal:
// every run that changes it, but one whose whole change is one write within one page of the file,
// not past its end, where the system finishes such a write before it acts on a kill, and no power
// cut is to be outlasted. `relation` is how the source's file and the destination relate.
bool RunNeedsJournal(const SplicePlan& plan, int64_t old_size, const Source& source,
                     platform::Relation relation);
// The size of the block of `dest` (an existing regular file `old_size` bytes long) that one
// atomic write puts the planned run in, in place of a journal: only for a run that is to outlast
// a power cut and lies within the old size; 0 where there is none.
int64_t AtomicBlockFor(const SplicePlan& plan, int64_t old_size, const platform::File& dest);

#endif  // SPLICANT_WRITE_BACK_H_
