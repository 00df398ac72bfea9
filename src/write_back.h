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
// open (`dest`) and is grown first when the run reaches past its end; a fresh one is created
// under `dest_file` (never through an existing entry). On failure every byte outside the run is
// as it was: a grown file is cut back to its old size, a fresh file is removed. `dest` is closed
// afterwards.
WriteBackOutcome WriteBack(const SplicePlan& plan, const std::string& dest_file,
                           const platform::File& source, platform::File& dest);

#endif  // SPLICANT_WRITE_BACK_H_
