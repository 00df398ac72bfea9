// Carrying out a confirmed plan: the destination is patched in place, never truncated and
// rewritten.
#ifndef SPLICANT_WRITE_BACK_H_
#define SPLICANT_WRITE_BACK_H_

#include <cstdint>
#include <string>

#include "copy.h"
#include "plan.h"
#include "platform/platform.h"

struct WriteBackOutcome {
  CopyResult result = CopyResult::kWriteFailed;
  int64_t size_after = 0;  // the destination's size once written; 0 when it failed
};

// Copies the planned run from `source` into the destination. An existing destination is passed
// open (`dest`), locked, checked to be still what `dest_file` leads to, and grown first when the
// run reaches past its end; a device is written as it is and flushed. A fresh destination gets
// its name only once complete (never through an existing entry). On failure or an interrupt
// every byte outside the run is as it was: the growth is cut back, and a fresh file never
// appears or is removed. `dest` is closed afterwards. Interrupts are caught from the first
// change on; the caller releases them. `held`, when not null, is the source's bytes held in
// memory (a stream's, from its position 0); they are copied instead of reading `source`.
WriteBackOutcome WriteBack(const SplicePlan& plan, const std::string& dest_file,
                           const platform::File& source, platform::File& dest,
                           CopyProgress* progress = nullptr, const char* held = nullptr);

#endif  // SPLICANT_WRITE_BACK_H_
