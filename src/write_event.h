// What the tool tells as it goes, for a person at a terminal: one callback for the progress of
// taking a stream and of the copy, and for everything else the write-back has to say.
#ifndef SPLICANT_WRITE_EVENT_H_
#define SPLICANT_WRITE_EVENT_H_

#include <cstdint>
#include <string_view>

enum class WriteEvent {
  // Taking a stream source, before anything is asked.
  kReadToItsEnd,  // no length was given: the stream is read until it ends, which may be never
  kRead,          // `value`: the stream's bytes read so far, those skipped included
  // The write-back.
  kWaitingForLock,  // another program holds a lock on the destination
  kLockTaken,       // after a wait
  kCopied,          // `value`: the run's bytes done so far
  kFlushing,        // the copy is done; a device is being given what the system holds for it
  kNotJournaled,    // no journal can stand beside the file: a kill would leave the run partly
                    // written, which the undo within the run cannot help
  // What an end before the commit left; `interrupted` says whether an interrupt ended it.
  kLeftAsItWas,  // the destination is as it was: everything done was undone
  kNotCreated,   // a fresh destination does not exist
  kRunWritten,   // bytes [first, last] of the run stay written: they were not kept
  kNotPutBack,   // bytes [first, last] were written over and could not be put back
  kNotCutBack,   // the growth could not be cut back to `value` bytes; the file has `size`, or
                 // -1 where the system could not tell
  kNotRemoved,   // a fresh destination's passing name could not be removed; `value` 1: the
                 // destination itself, written under its name, could not be removed
  kCutShort,     // another program cut the file short while the run was written; it is left
                 // at `value` bytes: nothing past the cut was grown back, and a write under way
                 // at the cut, which grew it again, was cut back
  kJournalKept,  // what is left is recorded in the journal `text`, which stays for the next run
  // An interrupt came once the run was written whole and committed: the patch stands.
  kInterruptedAfterCommit,
};

struct WriteNotice {
  WriteEvent event;
  int64_t value = 0;
  int64_t first = 0, last = 0;  // a range of the destination's bytes, both ends included
  int64_t size = 0;
  bool interrupted = false;
  std::string_view text = {};  // valid only during the call that tells the notice
};

struct Watcher {
  void (*event)(void* context, const WriteNotice& notice) = nullptr;
  void* context = nullptr;

  void Tell(const WriteNotice& notice) const {
    if (event != nullptr)
      event(context, notice);
  }
};

#endif  // SPLICANT_WRITE_EVENT_H_
