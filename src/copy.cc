#include "copy.h"

#include <algorithm>
#include <new>

namespace {

// Large enough that the system calls cost little beside the bytes; small enough to keep memory
// flat whatever the run.
constexpr int64_t kStep = 1 << 20;
// Where the buffer starts: on a page (see CopyBuffer).
constexpr size_t kBufferAlignment = 4096;
// What the system is asked to copy at a time: an interrupt is seen, and the progress shown,
// between two such steps.
constexpr int64_t kSystemStep = 8 << 20;

// The block the steps of a copy that keeps blocks whole end on.
constexpr int64_t kWholeBlock = 4096;

// `n` bytes from `at`, cut back to end on a block's edge unless they end the range at `end`
// (or would then be none).
int64_t ToBlockEdge(int64_t at, int64_t n, int64_t end) {
  const int64_t over = (at + n) % kWholeBlock;
  return at + n == end || n <= over ? n : n - over;
}
// `n` bytes ending at `end`, cut back to start on a block's edge unless they start the range at
// `start`.
int64_t FromBlockEdge(int64_t start, int64_t end, int64_t n) {
  const int64_t under = (kWholeBlock - (end - n) % kWholeBlock) % kWholeBlock;
  return end - n == start || n <= under ? n : n - under;
}

const Outcome kInterrupted = Outcome::Ended(Ending::kInterrupted);
// The source ends before the run does.
const Outcome kSourceShrank = Outcome::Because(Ending::kReadFailed, Cause::kSourceShrank);

// Follows the copy for its caller (see CopyTrack): the bytes done, the bytes written, and the
// destination's size before each step.
class Tracker {
 public:
  Tracker(CopyTrack* track, const platform::File& to) : track_(track), to_(to) {
    if (track_ != nullptr) {
      track_->done = 0;
      track_->written_start = track_->written_end = 0;
      track_->last_start = track_->last_end = 0;
      track_->previous_byte = -1;
    }
  }

  int64_t count() const { return count_; }
  bool WholeBlocks() const { return track_ != nullptr && track_->whole_blocks; }

  void Advance(int64_t n) {
    count_ += n;
    if (track_ == nullptr)
      return;
    track_->done = count_;
    if (track_->watcher != nullptr)
      track_->watcher->Tell({WriteEvent::kCopied, count_});
  }

  // The system took `n` bytes at `offset` of the destination.
  void Record(int64_t offset, int64_t n) {
    if (track_ == nullptr || n <= 0)
      return;
    if (track_->AnyWritten())
      track_->previous_byte =
          offset >= track_->last_end ? track_->last_end - 1 : track_->last_start;
    track_->last_start = offset;
    track_->last_end = offset + n;
    if (!track_->AnyWritten()) {
      track_->written_start = offset;
      track_->written_end = offset + n;
      return;
    }
    track_->written_start = std::min(track_->written_start, offset);
    track_->written_end = std::max(track_->written_end, offset + n);
  }

  // Before a step that may write: a destination shorter than it must be, or cut and grown again
  // below what was written, stops the copy. One look at the file's size, one at its last written
  // byte and one at the byte the write before it wrote nearest to it a step, which cost nothing
  // beside the step's bytes.
  Outcome CheckSize() const {
    int64_t size = 0;
    if (track_ == nullptr)
      return {};
    if (track_->least_size >= 0 && platform::FileSize(to_, size) && size < track_->least_size)
      return Outcome::CutShort(size);
    return CheckWritten(to_, *track_);
  }

 private:
  CopyTrack* track_;
  const platform::File& to_;
  int64_t count_ = 0;
};

// WriteWhole, telling the tracker each part the system took.
Outcome WriteCounted(const platform::File& file, const char* buffer, int64_t size, int64_t offset,
                     Tracker& tracker) {
  while (size > 0) {
    int64_t n = platform::WriteAt(file, buffer, static_cast<size_t>(size), offset);
    if (n <= 0)
      return Outcome::System(Ending::kWriteFailed, platform::LastError());
    tracker.Record(offset, n);
    buffer += n;
    offset += n;
    size -= n;
  }
  return {};
}

// Copies bytes the way a caller sees them, and tells the progress as it goes.
class Copier {
 public:
  Copier(const platform::File& from, const platform::File& to, CopyBuffer& buffer, Tracker& tracker,
         bool interruptible = true)
      : from_(from), to_(to), buffer_(buffer), tracker_(tracker), interruptible_(interruptible) {}

  // Copies `size` bytes from `from_pos` to `to_pos`: through the system where it will, else
  // through the buffer.
  Outcome Data(int64_t from_pos, int64_t to_pos, int64_t size) {
    int64_t done = 0;
    // The system copies without the bytes passing through here, sharing blocks where the file
    // system can. It may decline, or stop early; the buffered copy then takes over from the
    // byte it stopped at and finds out precisely what went wrong, if anything did.
    // Over blocks the destination holds, the bytes are written into them instead, so that no
    // space it has is freed (see SystemCopySpan).
    // A copy that keeps blocks whole cannot leave the system's copy to it where the source's
    // pages do not line up with the destination's: the system steps by the source's pages.
    if (tracker_.WholeBlocks() && (from_pos - to_pos) % kWholeBlock != 0)
      system_copies_ = false;
    while (system_copies_ && done < size) {
      if (Outcome go = Check(); !go.GoesOn())
        return go;
      bool may = false;
      int64_t span =
          platform::SystemCopySpan(to_, to_pos + done, std::min(size - done, kSystemStep), may);
      if (!may) {
        Outcome step = Buffered(from_pos + done, to_pos + done, span, false);
        if (!step.GoesOn())
          return step;
        done += span;
        continue;
      }
      int64_t n = platform::CopyInSystem(from_, from_pos + done, to_, to_pos + done, span);
      if (n <= 0) {
        system_copies_ = n == 0;  // declined: not asked again
        break;
      }
      tracker_.Record(to_pos + done, n);
      done += n;
      tracker_.Advance(n);
    }
    return Buffered(from_pos + done, to_pos + done, size - done, false);
  }

  // Copies through the buffer; `backward` from the end of the range towards its start.
  Outcome Buffered(int64_t from_pos, int64_t to_pos, int64_t size, bool backward) {
    buffer_.zeroed = false;
    for (int64_t moved = 0; moved < size;) {
      if (Outcome go = Check(); !go.GoesOn())
        return go;
      int64_t n = std::min(buffer_.size, size - moved);
      if (tracker_.WholeBlocks())
        n = backward ? FromBlockEdge(to_pos, to_pos + size - moved, n)
                     : ToBlockEdge(to_pos + moved, n, to_pos + size);
      int64_t offset = backward ? size - moved - n : moved;
      Outcome step = ReadWhole(from_, buffer_.bytes.get(), n, from_pos + offset);
      if (step.GoesOn())
        step = WriteCounted(to_, buffer_.bytes.get(), n, to_pos + offset, tracker_);
      if (!step.GoesOn())
        return step;
      moved += n;
      tracker_.Advance(n);
    }
    return {};
  }

  // A hole of the source lands on [to_pos, to_pos + size): where the destination holds no data
  // either (a hole of its own, or past its old end) nothing is written, and the space it has is
  // never freed; where it holds data, zeros are written over it.
  // The progress moves with each write, so that what an interrupt leaves is known to the byte.
  Outcome Hole(int64_t to_pos, int64_t size) {
    int64_t end = to_pos + size;
    int64_t told = to_pos;
    for (int64_t at = to_pos; at < end;) {
      DataRange data = NextDataIn(to_, at, end);
      if (data.end > data.start && !buffer_.zeroed) {
        std::fill_n(buffer_.bytes.get(), buffer_.size, '\0');
        buffer_.zeroed = true;
      }
      for (int64_t p = data.start; p < data.end;) {
        if (Outcome go = Check(); !go.GoesOn())
          return go;
        int64_t n = std::min(buffer_.size, data.end - p);
        if (tracker_.WholeBlocks())
          n = ToBlockEdge(p, n, data.end);
        Outcome step = WriteCounted(to_, buffer_.bytes.get(), n, p, tracker_);
        if (!step.GoesOn())
          return step;
        p += n;
        tracker_.Advance(p - told);
        told = p;
      }
      at = data.end;
    }
    tracker_.Advance(end - told);
    return {};
  }

 private:
  // Between two steps: an interrupt that came, or a destination cut short, ends the copy.
  Outcome Check() const {
    if (interruptible_ && platform::Interrupted())
      return kInterrupted;
    return tracker_.CheckSize();
  }

  const platform::File& from_;
  const platform::File& to_;
  CopyBuffer& buffer_;
  Tracker& tracker_;
  bool interruptible_;
  bool system_copies_ = true;
};

// Whether the byte at `at` reads as data. Asked from the byte itself, which finds data there at
// once; a hole would be walked to its end the other way.
bool IsData(const platform::File& file, int64_t at) {
  return platform::NextData(file, at) == at;
}

}  // namespace

Outcome CheckWritten(const platform::File& to, const CopyTrack& track) {
  if (!track.holes_tell || !track.AnyWritten())
    return {};
  const int64_t last = track.written_end - 1;
  if (!IsData(to, last))
    return Outcome::CutShort(HoleEndingAt(to, last + 1));
  // The last write may have been under way at a cut, and landed past it: the bytes the copy
  // wrote before it (towards the end) or after it (from the back) show the cut then.
  if (track.previous_byte < 0 || IsData(to, track.previous_byte))
    return {};
  return Outcome::CutShort(HoleEndingAt(to, track.previous_byte + 1));
}

Outcome ReadWhole(const platform::File& file, char* buffer, int64_t size, int64_t offset) {
  while (size > 0) {
    int64_t n = platform::ReadAt(file, buffer, static_cast<size_t>(size), offset);
    if (n < 0)
      return Outcome::System(Ending::kReadFailed, platform::LastError());
    if (n == 0)
      return kSourceShrank;
    buffer += n;
    offset += n;
    size -= n;
  }
  return {};
}

DataRange NextDataIn(const platform::File& file, int64_t from, int64_t to) {
  int64_t start = platform::NextData(file, from);
  if (start < 0 || start >= to)
    return {to, to};
  start = std::max(start, from);
  int64_t end = platform::NextHole(file, start);
  if (end <= start)
    end = to;  // a reply that makes no sense counts as "cannot tell"
  return {start, std::min(end, to)};
}

int64_t HoleEndingAt(const platform::File& file, int64_t at) {
  auto data_from = [&](int64_t offset) {
    int64_t data = platform::NextData(file, offset);
    return data < 0 || data >= at ? at : data;
  };
  if (at <= 0 || data_from(at - 1) < at)
    return at;
  // The hole begins in [low, high]: there is data below `low`, none in [high, at).
  int64_t low = 0, high = at - 1;
  while (low < high) {
    int64_t middle = low + (high - low) / 2;
    int64_t data = data_from(middle);
    if (data >= at)
      high = middle;
    else
      low = std::min(std::max(data, middle) + 1, high);
  }
  return high;
}

Outcome WriteWhole(const platform::File& file, const char* buffer, int64_t size, int64_t offset) {
  while (size > 0) {
    int64_t n = platform::WriteAt(file, buffer, static_cast<size_t>(size), offset);
    if (n <= 0)
      return Outcome::System(Ending::kWriteFailed, platform::LastError());
    buffer += n;
    offset += n;
    size -= n;
  }
  return {};
}

void CopyBuffer::Release::operator()(char* block) const {
  ::operator delete[](block, std::align_val_t{kBufferAlignment});
}

CopyBuffer::Block PageAlignedBlock(size_t size) {
  return CopyBuffer::Block(
      static_cast<char*>(::operator new[](size, std::align_val_t{kBufferAlignment}, std::nothrow)));
}

bool MakeCopyBuffer(int64_t length, CopyBuffer& buffer) {
  buffer.size = std::clamp<int64_t>(length, 1, kStep);
  buffer.bytes = PageAlignedBlock(static_cast<size_t>(buffer.size));
  buffer.zeroed = false;
  return buffer.bytes != nullptr;
}

Outcome CopyRun(const platform::File& from, int64_t from_pos, const platform::File& to,
                int64_t to_pos, int64_t length, CopyBuffer& buffer, CopyTrack* track) {
  // An empty run asks nothing of the files.
  platform::Relation relation =
      length > 0 ? platform::Relate(from, to) : platform::Relation::kDistinct;
  return CopyRun(from, from_pos, to, to_pos, length, relation, buffer, track);
}

Outcome CopyRun(const platform::File& from, int64_t from_pos, const platform::File& to,
                int64_t to_pos, int64_t length, platform::Relation relation, CopyBuffer& buffer,
                CopyTrack* track) {
  Tracker tracker(track, to);
  if (length <= 0)
    return {};
  if (relation == platform::Relation::kSame && from_pos == to_pos) {
    // The run lands on itself; only its presence in the source needs checking.
    char probe;
    int64_t n = platform::ReadAt(from, &probe, 1, from_pos + length - 1);
    if (n < 0)
      return Outcome::System(Ending::kReadFailed, platform::LastError());
    return n == 1 ? Outcome{} : kSourceShrank;
  }
  Copier copier(from, to, buffer, tracker);
  if (relation != platform::Relation::kDistinct && from_pos < to_pos + length &&
      to_pos < from_pos + length) {
    // Overlapping within what may be one file: through the buffer, holes read as zeros. Where
    // the run moves towards the end of its own file, from the back, so that no step is
    // overwritten before it has been read. Right also where the two are apart after all.
    return copier.Buffered(from_pos, to_pos, length, to_pos > from_pos);
  }

  // A hole is no proof that the source still reaches that far: it may have shrunk since it was
  // opened, and then its missing end must not be copied as zeros. Asked before and after.
  auto source_reaches = [&] {
    int64_t source_size = 0;
    return platform::FileSize(from, source_size) && source_size >= from_pos + length;
  };
  if (!source_reaches())
    return kSourceShrank;
  // Only the source's data is copied; its holes stay holes where the destination allows.
  for (int64_t at = 0; at < length;) {
    DataRange data = NextDataIn(from, from_pos + at, from_pos + length);
    int64_t hole = data.start - from_pos - at;
    if (hole > 0) {
      Outcome step = copier.Hole(to_pos + at, hole);
      if (!step.GoesOn())
        return step;
      at += hole;
    }
    if (data.end > data.start) {
      Outcome step = copier.Data(data.start, to_pos + at, data.end - data.start);
      if (!step.GoesOn())
        return step;
      at += data.end - data.start;
    }
  }
  return source_reaches() ? Outcome{} : kSourceShrank;
}

Outcome CopyWhole(const platform::File& from, int64_t from_pos, const platform::File& to,
                  int64_t to_pos, int64_t size, CopyBuffer& buffer) {
  Tracker tracker(nullptr, to);
  return Copier(from, to, buffer, tracker, false).Data(from_pos, to_pos, size);
}

Outcome CopyBytes(const char* data, int64_t size, const platform::File& to, int64_t to_pos,
                  CopyTrack* track) {
  Tracker tracker(track, to);
  while (tracker.count() < size) {
    if (platform::Interrupted())
      return kInterrupted;
    if (Outcome go = tracker.CheckSize(); !go.GoesOn())
      return go;
    int64_t n = std::min(size - tracker.count(), kStep);
    if (tracker.WholeBlocks())
      n = ToBlockEdge(to_pos + tracker.count(), n, to_pos + size);
    if (Outcome step =
            WriteCounted(to, data + tracker.count(), n, to_pos + tracker.count(), tracker);
        !step.GoesOn())
      return step;
    tracker.Advance(n);
  }
  return {};
}
