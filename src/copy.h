// Copying a run of bytes between two open files.
#ifndef SPLICANT_COPY_H_
#define SPLICANT_COPY_H_

#include <cstdint>

#include "platform/platform.h"

enum class CopyResult { kDone, kReadFailed, kWriteFailed, kOutOfMemory, kInterrupted };

// Copies `length` bytes as if through one buffer holding the whole run: where both files are the
// same and the ranges overlap, the run is the bytes as they were before. Stops between steps once
// an interrupt has been caught.
// How far a copy has come: `report` gets the count of the run's bytes done so far (holes
// included) after each step.
struct CopyProgress {
  void (*report)(void* context, int64_t done) = nullptr;
  void* context = nullptr;
};

// Holes of the source (sparse files) are not filled where the destination holds no data either;
// where it does, they are written as zeros, and no space the destination has is ever freed.
CopyResult CopyRun(const platform::File& from, int64_t from_pos, const platform::File& to,
                   int64_t to_pos, int64_t length, CopyProgress* progress = nullptr);

// Copies a run held in memory (the bytes taken from a stream) to `to_pos`, stopping between steps
// once an interrupt has been caught, and telling the progress as CopyRun does.
CopyResult CopyBytes(const char* data, int64_t size, const platform::File& to, int64_t to_pos,
                     CopyProgress* progress = nullptr);

#endif  // SPLICANT_COPY_H_
