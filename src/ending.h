// How a stage ended: one vocabulary from the stages up to the sequence's last message and exit
// status, with the cause a person at a terminal is told.
#ifndef SPLICANT_ENDING_H_
#define SPLICANT_ENDING_H_

#include <cstdint>

enum class Ending {
  kGoOn,  // the stage did its part; the sequence goes on
  kUsage,
  kSourceUnopened,
  kDestUnopened,
  kDeclined,
  kWritten,
  kReadFailed,
  kWriteFailed,
  kInterrupted,
  kOutOfMemory,
  kUnformattable,
};

// Why a file could not be opened, read or written, where the tool knows.
enum class Cause {
  kNone,
  kSystem,           // the system's error code says it
  kPastLargestFile,  // the run would end past the largest file the file system holds
  kPastSizeLimit,    // the run would end past the largest file this process may write
  kPastDeviceEnd,    // the run would end past the end of the device
  kReplaced,         // the name no longer leads to the file that was confirmed
  kCutShort,         // another program cut the file short while it was written; `where` is its size
  kNameTaken,        // another file took the fresh destination's name while the run was written
  kNameTakenFirst,   // another file took it before the fresh destination could be made under it
  kIsDirectory,      // the fresh destination's name is a directory's
  kSourceShrank,     // the source no longer holds the whole run
  kJournalKept,      // an earlier run's journal stands beside the file, and was kept: the file
                     // holds bytes neither it found nor wrote, or (the system's code in `error`)
                     // its bytes could not be put back
  kNotKept,          // the bytes the run would replace could not be kept; nothing was written
  kNowhereToKeep,    // no temporary file for them could be made; platform::LastKeepingTries says
                     // where it was tried
  kKeepingFailed,    // the temporary file made for them could not take them; the system's code
                     // too, and platform::LastKeepingTries says where that file is
  kScratch,          // a stream's bytes found no room in a temporary file; the system's code too
  kJournalFailed,    // the journal of the bytes the run would replace could not be written beside
                     // the file; the system's code too; nothing was written
  kNoJournal,        // no journal could stand beside the file, and a power cut's safety was asked
                     // for (SPLICANT_DURABLE=1); nothing was written
};

struct Outcome {
  Ending ending = Ending::kGoOn;
  Cause cause = Cause::kNone;
  int error = 0;  // the system's error code, for kSystem
  // The offset the run would end at, for kPastLargestFile and kPastDeviceEnd; for kCutShort,
  // the size another program left the destination at (where it grew it back again, where the
  // hole the cut left begins), or once the write-back is undone the size the undo left it at
  // (see write_back.h).
  uint64_t where = 0;

  bool GoesOn() const { return ending == Ending::kGoOn; }

  // The ways a stage ends, by name.
  static Outcome Ended(Ending ending) { return {ending, Cause::kNone, 0, 0}; }
  // Failed for the reason in the system's error code `error`.
  static Outcome System(Ending ending, int error) { return {ending, Cause::kSystem, error, 0}; }
  // Failed for a reason the tool knows, with the system's error code where one goes with it.
  static Outcome Because(Ending ending, Cause cause, int error = 0) {
    return {ending, cause, error, 0};
  }
  // The run would end at `where`, past what the destination can hold.
  static Outcome PastEnd(Cause cause, uint64_t where) {
    return {Ending::kWriteFailed, cause, 0, where};
  }
  // Another program cut the destination to `size` bytes while the run was written.
  static Outcome CutShort(int64_t size) {
    return {Ending::kWriteFailed, Cause::kCutShort, 0, static_cast<uint64_t>(size)};
  }
};

#endif  // SPLICANT_ENDING_H_
