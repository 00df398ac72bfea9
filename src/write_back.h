// Carrying out a confirmed plan as one transaction: the destination is patched in place, never
// truncated and rewritten, and whatever way the write-back ends before it is committed (a
// failure, an interrupt, an exception), what it changed is undone.
#ifndef SPLICANT_WRITE_BACK_H_
#define SPLICANT_WRITE_BACK_H_

#include <cstdint>
#include <string>

#include "copy.h"
#include "ending.h"
#include "plan.h"
#include "platform/platform.h"

// What the write-back tells as it goes, for a person at a terminal.
enum class WriteEvent {
  kWaitingForLock,  // another program holds a lock on the destination
  kLockTaken,       // after a wait
  kCopied,          // `value`: the run's bytes done so far
  kFlushing,        // the copy is done; a device is being given what the system holds for it
  kLeftAsItWas,     // interrupted: the destination is as it was
  kNotCreated,      // interrupted: a fresh destination does not exist
  kPartlyWritten,   // interrupted: `value` is the size it has again, with the run partly written
};
struct Watcher {
  void (*event)(void* context, WriteEvent event, int64_t value) = nullptr;
  void* context = nullptr;
};

struct WriteBackResult {
  Outcome outcome;         // kWritten, or how it failed
  int64_t size_after = 0;  // the destination's size once written, as the file reports it
};

// Copies the planned run from `source` into the destination. An existing destination is handed
// over open (`dest`); it is locked, checked to be still what `dest_file` leads to, checked to
// hold the run where it is a device, and grown first when the run reaches past its end; a device
// is flushed. A fresh destination is written where nobody sees it and named once complete, never
// through an existing entry. Everything the write-back needs is had before the first change.
// Interrupts are caught throughout; the process ends by one that was caught only once what was
// done is undone. The destination is closed when it returns. `held`, when not null, is the
// source's bytes held in memory (a stream's, from its position 0); they are copied instead of
// reading `source`. `filled`, when not null, is the fresh destination already holding the run
// at its place (a stream's bytes went straight there): it is only checked and named.
WriteBackResult WriteBack(const SplicePlan& plan, const std::string& dest_file,
                          const platform::File& source, platform::File dest,
                          Watcher* watcher = nullptr, const char* held = nullptr,
                          platform::FreshFile* filled = nullptr);

#endif  // SPLICANT_WRITE_BACK_H_
