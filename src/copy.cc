#include "copy.h"

#include <algorithm>
#include <memory>
#include <new>

namespace {

// Large enough that the system calls cost little beside the bytes; small enough to keep memory
// flat whatever the run.
constexpr int64_t kChunk = 1 << 20;

bool ReadWhole(const platform::File& file, char* buffer, int64_t size, int64_t offset) {
  while (size > 0) {
    int64_t n = platform::ReadAt(file, buffer, static_cast<size_t>(size), offset);
    if (n <= 0)
      return false;  // an error, or the file ends before the run does
    buffer += n;
    offset += n;
    size -= n;
  }
  return true;
}

bool WriteWhole(const platform::File& file, const char* buffer, int64_t size, int64_t offset) {
  while (size > 0) {
    int64_t n = platform::WriteAt(file, buffer, static_cast<size_t>(size), offset);
    if (n <= 0)
      return false;
    buffer += n;
    offset += n;
    size -= n;
  }
  return true;
}

}  // namespace

CopyResult CopyRun(const platform::File& from, int64_t from_pos, const platform::File& to,
                   int64_t to_pos, int64_t length) {
  if (length <= 0)
    return CopyResult::kDone;
  bool same = platform::SameFile(from, to);
  if (same && from_pos == to_pos) {
    // The run lands on itself; only its presence in the source needs checking.
    char probe;
    return platform::ReadAt(from, &probe, 1, from_pos + length - 1) == 1 ? CopyResult::kDone
                                                                         : CopyResult::kReadFailed;
  }
  bool overlap = same && from_pos < to_pos + length && to_pos < from_pos + length;

  int64_t done = 0;
  if (!overlap) {
    // The system copies without the bytes passing through here, sharing blocks where the file
    // system can. It may decline, or stop early; the buffered copy below then takes over and
    // finds out precisely what went wrong, if anything did.
    while (done < length) {
      int64_t n = platform::CopyInSystem(from, from_pos + done, to, to_pos + done, length - done);
      if (n <= 0)
        break;
      done += n;
    }
    if (done == length)
      return CopyResult::kDone;
  }

  int64_t rest = length - done;
  int64_t chunk = std::min(rest, kChunk);
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(chunk)]);
  if (!buffer)
    return CopyResult::kOutOfMemory;

  // Where the run moves towards the end of its own file, copy from the back, so that no chunk is
  // overwritten before it has been read.
  bool backward = overlap && to_pos > from_pos;
  for (int64_t moved = 0; moved < rest;) {
    int64_t n = std::min(chunk, rest - moved);
    int64_t offset = backward ? length - moved - n : done + moved;
    if (!ReadWhole(from, buffer.get(), n, from_pos + offset))
      return CopyResult::kReadFailed;
    if (!WriteWhole(to, buffer.get(), n, to_pos + offset))
      return CopyResult::kWriteFailed;
    moved += n;
  }
  return CopyResult::kDone;
}
