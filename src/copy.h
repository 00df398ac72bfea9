// Copying a run of bytes between two open files.
#ifndef SPLICANT_COPY_H_
#define SPLICANT_COPY_H_

#include <cstdint>

#include "platform/platform.h"

enum class CopyResult { kDone, kReadFailed, kWriteFailed, kOutOfMemory };

// Copies `length` bytes as if through one buffer holding the whole run: where both files are the
// same and the ranges overlap, the run is the bytes as they were before.
CopyResult CopyRun(const platform::File& from, int64_t from_pos, const platform::File& to,
                   int64_t to_pos, int64_t length);

#endif  // SPLICANT_COPY_H_
