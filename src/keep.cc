#include "keep.h"

#include <algorithm>
#include <new>

namespace {

// The largest block of a file system the holes around a kept range are looked for within.
constexpr int64_t kBlockReach = int64_t{64} << 10;

Outcome NotKept(int error) {
  return Outcome::Because(Ending::kWriteFailed, Cause::kNotKept, error);
}

// Where the hole that holds `at` begins, looked for back to the block boundary at or before it.
int64_t HoleBefore(const platform::File& dest, int64_t at) {
  int64_t hole = at / kBlockReach * kBlockReach;
  for (int64_t p = hole; p < at;) {
    DataRange data = NextDataIn(dest, p, at);
    if (data.start >= at)
      break;
    hole = p = data.end;
  }
  return hole;
}

// Where the hole that holds the byte before `at` ends, looked for up to the next block boundary.
int64_t HoleAfter(const platform::File& dest, int64_t at) {
  return NextDataIn(dest, at, (at + kBlockReach - 1) / kBlockReach * kBlockReach).start;
}

// [offset, offset + size) of the destination a hole again: punched where the file system can,
// together with the rest of the hole it lies in, [punch_start, punch_end), which then holds no
// blocks either; else written as zeros.
bool Clear(const platform::File& dest, int64_t offset, int64_t size, int64_t punch_start,
           int64_t punch_end, CopyBuffer& buffer) {
  if (size <= 0 || platform::PunchHole(dest, punch_start, punch_end - punch_start))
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

// The part of the hole [start, end) to punch: with the rest of the hole around it where it
// reaches the kept range's first or last byte, never past `limit`.
struct Punch {
  int64_t start, end;
};
Punch Around(const KeptBytes& kept, int64_t start, int64_t end, int64_t limit) {
  return {start == kept.start ? kept.hole_before : start,
          end == kept.end ? std::min(kept.hole_after, limit) : end};
}

bool PutBackFromMemory(const platform::File& dest, const KeptBytes& kept, int64_t end,
                       int64_t limit, CopyBuffer& buffer, int64_t& first_missed) {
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
    Punch punch = Around(kept, at, hole_end, limit);
    if (hole_end > at && !Clear(dest, at, hole_end - at, punch.start, punch.end, buffer))
      return false;
    at = std::max(at, hole_end);
  }
  first_missed = at;
  return data(end);
}

bool PutBackFromFile(const platform::File& dest, const KeptBytes& kept, int64_t end, int64_t limit,
                     CopyBuffer& buffer, int64_t& first_missed) {
  // The file holds the destination's offset `o` at `o - kept.base`.
  const platform::File& file = kept.Store();
  for (int64_t at = kept.start; at < end;) {
    DataRange data = NextDataIn(file, at - kept.base, end - kept.base);
    const int64_t data_start = data.start + kept.base, data_end = data.end + kept.base;
    first_missed = at;
    Punch punch = Around(kept, at, data_start, limit);
    if (!Clear(dest, at, data_start - at, punch.start, punch.end, buffer))
      return false;
    first_missed = data_start;
    if (data_end > data_start &&
        !CopyWhole(file, data.start, dest, data_start, data_end - data_start, buffer).GoesOn())
      return false;
    at = data_end;
  }
  return true;
}

// Keeps [start, end) of `dest` in `store`, which holds the destination's offset `o` at
// `o - base`: shared where the file system can, else copied up to kKeepBound, else left out.
Outcome KeepInFile(const platform::File& dest, int64_t start, int64_t end,
                   const platform::File& store, int64_t base, CopyBuffer& buffer, KeptBytes& kept) {
  const int64_t size = end - start;
  kept.base = base;
  if (NextDataIn(dest, start, end).start > start)
    kept.hole_before = HoleBefore(dest, start);
  if (NextDataIn(dest, end - 1, end).start == end)
    kept.hole_after = HoleAfter(dest, end);
  if (platform::ShareBlocks(dest, start, store, start - base, size)) {
    kept.how = KeptBytes::How::kShared;
    return {};
  }
  if (size > kKeepBound) {
    kept.how = KeptBytes::How::kLeftOut;
    return {};
  }
  Outcome copied = CopyRun(dest, start, store, start - base, size, buffer);
  if (copied.ending == Ending::kInterrupted)
    return copied;
  // A write that failed is the keeping place's failure (full, or failing), not the
  // destination's: that place is named.
  if (copied.ending == Ending::kWriteFailed)
    return Outcome::Because(Ending::kWriteFailed, Cause::kKeepingFailed, copied.error);
  if (!copied.GoesOn())
    return NotKept(copied.cause == Cause::kSystem ? copied.error : 0);
  kept.how = KeptBytes::How::kCopied;
  return {};
}

}  // namespace

Outcome Keep(const platform::File& dest, const std::string& dest_name, int64_t start, int64_t end,
             CopyBuffer& buffer, KeptBytes& kept) {
  kept.start = kept.hole_before = start;
  kept.end = kept.hole_after = end;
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
      DataRange data = NextDataIn(dest, at, end);
      if (data.start > at)
        kept.holes.push_back({at, data.start});
      at = data.end;
    }
    if (!kept.holes.empty() && kept.holes.front().start == start)
      kept.hole_before = HoleBefore(dest, start);
    if (!kept.holes.empty() && kept.holes.back().end == end)
      kept.hole_after = HoleAfter(dest, end);
    if (Outcome read = ReadWhole(dest, kept.bytes.get(), size, start); !read.GoesOn())
      return NotKept(read.cause == Cause::kSystem ? read.error : 0);
    kept.how = KeptBytes::How::kMemory;
    return {};
  }

  // On the destination's own file system, where blocks can be shared and where the space is the
  // destination's own concern.
  kept.file = platform::CreateKeeping(dest, dest_name);
  if (!kept.file.IsOpen()) {
    if (size > kKeepBound) {
      kept.how = KeptBytes::How::kLeftOut;
      return {};
    }
    return Outcome::Because(Ending::kWriteFailed, Cause::kNowhereToKeep);
  }
  Outcome kept_there = KeepInFile(dest, start, end, kept.file,
                                  start / kKeepAlignment * kKeepAlignment, buffer, kept);
  if (kept.how == KeptBytes::How::kLeftOut)
    kept.file.Close();
  return kept_there;
}

Outcome KeepInJournal(const platform::File& dest, int64_t start, int64_t end,
                      const platform::File& journal, int64_t base, CopyBuffer& buffer,
                      KeptBytes& kept) {
  kept.start = kept.hole_before = start;
  kept.end = kept.hole_after = end;
  kept.how = KeptBytes::How::kNothing;
  kept.journal = &journal;
  if (end <= start)
    return {};
  return KeepInFile(dest, start, end, journal, base, buffer, kept);
}

bool PutBack(const platform::File& dest, KeptBytes& kept, CopyBuffer& buffer, int64_t limit,
             int64_t& first_missed) {
  const int64_t end = std::min(kept.end, limit);
  first_missed = kept.start;
  if (kept.start >= end)
    return true;
  switch (kept.how) {
    case KeptBytes::How::kNothing:
    case KeptBytes::How::kLeftOut:
      return true;
    case KeptBytes::How::kMemory:
      return PutBackFromMemory(dest, kept, end, limit, buffer, first_missed);
    case KeptBytes::How::kShared:
      // Shared back, the blocks need no space: a full disk, the usual reason for the failure,
      // cannot stop it. Only up to the kept range's own end: sharing takes whole blocks, and one
      // past an end another program cut shorter would grow the file again.
      if (end == kept.end && platform::ShareBlocks(kept.Store(), kept.start - kept.base, dest,
                                                   kept.start, end - kept.start))
        return true;
      [[fallthrough]];
    case KeptBytes::How::kCopied:
      return PutBackFromFile(dest, kept, end, limit, buffer, first_missed);
  }
  return false;
}
