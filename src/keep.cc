#include "keep.h"

#include <algorithm>
#include <new>

namespace {

// What a temporary file's offsets are moved by, so that blocks of any file system up to this
// size line up with the destination's.
constexpr int64_t kAlignment = int64_t{1} << 20;

Outcome NotKept(int error) {
  return Outcome::Because(Ending::kWriteFailed, Cause::kNotKept, error);
}

Outcome ReadAll(const platform::File& file, char* buffer, int64_t size, int64_t offset) {
  while (size > 0) {
    int64_t n = platform::ReadAt(file, buffer, static_cast<size_t>(size), offset);
    if (n <= 0)
      return NotKept(n < 0 ? platform::LastError() : 0);
    buffer += n;
    offset += n;
    size -= n;
  }
  return {};
}

// A hole of the destination again: punched where the file system can, else written as zeros.
bool Clear(const platform::File& dest, int64_t offset, int64_t size, CopyBuffer& buffer) {
  if (size <= 0 || platform::PunchHole(dest, offset, size))
    return true;
  if (!buffer.zeroed) {
    std::fill_n(buffer.bytes.get(), buffer.size, '\0');
    buffer.zeroed = true;
  }
  for (int64_t done = 0; done < size;) {
    int64_t n = std::min(buffer.size, size - done);
    if (!WriteWhole(dest, buffer.bytes.get(), n, offset + done).GoesOn())
      return false;
    done += n;
  }
  return true;
}

bool PutBackFromMemory(const platform::File& dest, const KeptBytes& kept, int64_t end,
                       CopyBuffer& buffer, int64_t& first_missed) {
  int64_t at = kept.start;
  auto data = [&](int64_t to) {
    to = std::min(to, end);
    if (to > at && !WriteWhole(dest, kept.bytes.get() + (at - kept.start), to - at, at).GoesOn())
      return false;
    at = std::max(at, to);
    return true;
  };
  for (const KeptBytes::Span& hole : kept.holes) {
    first_missed = at;
    if (!data(hole.start))
      return false;
    int64_t hole_end = std::min(hole.end, end);
    first_missed = at;
    if (hole_end > at && !Clear(dest, at, hole_end - at, buffer))
      return false;
    at = std::max(at, hole_end);
  }
  first_missed = at;
  return data(end);
}

bool PutBackFromFile(const platform::File& dest, const KeptBytes& kept, int64_t end,
                     CopyBuffer& buffer, int64_t& first_missed) {
  // The file holds the destination's offset `o` at `o - kept.base`.
  const platform::File& file = kept.file;
  for (int64_t at = kept.start; at < end;) {
    Segment data = NextDataIn(file, at - kept.base, end - kept.base);
    const int64_t data_start = data.start + kept.base, data_end = data.end + kept.base;
    first_missed = at;
    if (!Clear(dest, at, data_start - at, buffer))
      return false;
    first_missed = data_start;
    if (data_end > data_start &&
        !CopyWhole(file, data.start, dest, data_start, data_end - data_start, buffer).GoesOn())
      return false;
    at = data_end;
  }
  return true;
}

}  // namespace

Outcome Keep(const platform::File& dest, const std::string& dest_name, int64_t start, int64_t end,
             CopyBuffer& buffer, KeptBytes& kept) {
  kept.start = start;
  kept.end = end;
  kept.how = KeptBytes::How::kNothing;
  const int64_t size = end - start;
  if (size <= 0)
    return {};

  if (size <= kKeptInMemory) {
    kept.bytes.reset(new (std::nothrow) char[static_cast<size_t>(size)]);
    if (kept.bytes == nullptr)
      return NotKept(0);
    // One read takes holes as zeros; where they are is asked apart, to punch them again.
    for (int64_t at = start; at < end;) {
      Segment data = NextDataIn(dest, at, end);
      if (data.start > at)
        kept.holes.push_back({at, data.start});
      at = data.end;
    }
    if (Outcome read = ReadAll(dest, kept.bytes.get(), size, start); !read.GoesOn())
      return read;
    kept.how = KeptBytes::How::kMemory;
    return {};
  }

  // On the destination's own file system, where blocks can be shared and where the space is the
  // destination's own concern.
  kept.file = platform::CreateKeeping(dest, dest_name);
  if (!kept.file.IsOpen()) {
    if (size > kKeepBound) {
      kept.how = KeptBytes::How::kNotKept;
      return {};
    }
    return Outcome::Because(Ending::kWriteFailed, Cause::kNowhereToKeep);
  }
  kept.base = start / kAlignment * kAlignment;
  if (platform::ShareBlocks(dest, start, kept.file, start - kept.base, size)) {
    kept.how = KeptBytes::How::kShared;
    return {};
  }
  if (size > kKeepBound) {
    kept.file.Close();
    kept.how = KeptBytes::How::kNotKept;
    return {};
  }
  Outcome copied = CopyRun(dest, start, kept.file, start - kept.base, size, buffer);
  if (copied.ending == Ending::kInterrupted)
    return copied;
  if (!copied.GoesOn())
    return NotKept(copied.cause == Cause::kSystem ? copied.error : 0);
  kept.how = KeptBytes::How::kCopied;
  return {};
}

bool PutBack(const platform::File& dest, KeptBytes& kept, CopyBuffer& buffer, int64_t limit,
             int64_t& first_missed) {
  const int64_t end = std::min(kept.end, limit);
  first_missed = kept.start;
  if (kept.start >= end)
    return true;
  switch (kept.how) {
    case KeptBytes::How::kNothing:
    case KeptBytes::How::kNotKept:
      return true;
    case KeptBytes::How::kMemory:
      return PutBackFromMemory(dest, kept, end, buffer, first_missed);
    case KeptBytes::How::kShared:
      // Shared back, the blocks need no space: a full disk, the usual reason for the failure,
      // cannot stop it.
      if (platform::ShareBlocks(kept.file, kept.start - kept.base, dest, kept.start,
                                end - kept.start))
        return true;
      [[fallthrough]];
    case KeptBytes::How::kCopied:
      return PutBackFromFile(dest, kept, end, buffer, first_missed);
  }
  return false;
}
