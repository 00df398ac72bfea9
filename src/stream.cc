#include "stream.h"

#include <algorithm>
#include <new>
#include <utility>

#include "copy.h"

bool OpenSource(const std::string& name, OpenedFile& opened) {
  opened.file = platform::OpenStream(name);
  if (!opened.file.IsOpen())
    return OpenExistingFile(name, opened);
  opened.size = 0;  // known once it is taken
  opened.stream = true;
  return true;
}

Outcome TakeStream(OpenedFile& source, CopyRequest& request, TakenStream& taken, Watcher* watcher,
                   Destination* fresh_dest) {
  if (!source.stream) {
    // A file or a device that standard input reads from too holds no answer either: its first
    // bytes are the run's, not a reply. Standard input then reads as its end, as for a stream.
    if (platform::IsStandardInput(source.file))
      platform::EndStandardInput();
    return {};
  }
  auto tell = [watcher](WriteEvent event, int64_t value) {
    if (watcher != nullptr)
      watcher->Tell({event, value});
  };
  if (request.length == 0)
    tell(WriteEvent::kReadToItsEnd, 0);
  // Asked now: a stream that goes to a file is closed once taken.
  bool standard_input = platform::IsStandardInput(source.file);

  // One buffer, for the bytes skipped and then for the bytes taken, on a page as the copy's is
  // (see CopyBuffer). Only the pages it is read into are ever touched, so a short stream costs
  // no more than its bytes.
  CopyBuffer::Block buffer = PageAlignedBlock(static_cast<size_t>(kStreamInMemory));
  if (!buffer)
    return Outcome::Ended(Ending::kOutOfMemory);

  // A stream that ends among the skipped bytes gives nothing.
  bool ended = false;
  for (int64_t skipped = 0; skipped < request.src_pos;) {
    int64_t ask = std::min(request.src_pos - skipped, kStreamInMemory);
    int64_t n = platform::ReadNext(source.file, buffer.get(), static_cast<size_t>(ask));
    if (n < 0)
      return Outcome::System(Ending::kReadFailed, platform::LastError());
    if (n == 0) {
      ended = true;
      break;
    }
    skipped += n;
    tell(WriteEvent::kRead, skipped);
  }

  // The buffer fills from the front; once full and more is wanted, what it holds goes to the
  // temporary file and it fills again.
  bool to_end = request.length == 0;
  int64_t count = 0;
  int64_t buffered = 0;  // the last `buffered` bytes of `count` are in the buffer
  platform::File scratch;
  const platform::File* spill = nullptr;  // the temporary file, or the fresh destination
  int64_t base = 0;                       // where the spill holds the run's first byte
  bool discarding = false;  // writing into the fresh destination failed; the rest is counted
  // Writes what the buffer holds to the spill. A failure in the fresh destination is kept for the
  // write-back to report, as a failure there is; one in a temporary file ends the taking.
  auto spill_buffered = [&]() -> Outcome {
    if (discarding)
      return {};
    Outcome written = WriteWhole(*spill, buffer.get(), buffered, base + count - buffered);
    if (written.GoesOn())
      return {};
    // The temporary file is to blame, not the source.
    if (spill == &scratch)
      return Outcome::Because(Ending::kReadFailed, Cause::kScratch, written.error);
    fresh_dest->fill_failed = Outcome::Because(Ending::kWriteFailed, written.cause, written.error);
    discarding = true;
    return {};
  };
  while (!ended && (to_end || count < request.length)) {
    // Once the bytes go to a file, each read goes there at once: the writer of a pipe then never
    // waits for a whole buffer to be written.
    if (buffered == kStreamInMemory || (spill != nullptr && buffered > 0)) {
      if (spill == nullptr && fresh_dest != nullptr) {
        // Straight into the destination only where a kill leaves nothing behind: a file without
        // a name. One that would stand under a passing name meanwhile is given up.
        platform::FreshFile& fresh = fresh_dest->filled;
        fresh = platform::CreateFresh(request.dest_file, true);
        if (fresh.file.IsOpen() && fresh.passing.empty()) {
          spill = &fresh.file;
          base = request.dst_pos;
        } else {
          platform::Discard(fresh);
          fresh.file.Close();
        }
      }
      if (spill == nullptr) {
        scratch = platform::CreateScratch();
        if (!scratch.IsOpen())
          return Outcome::Because(Ending::kReadFailed, Cause::kScratch, platform::LastError());
        spill = &scratch;
      }
      if (Outcome written = spill_buffered(); !written.GoesOn())
        return written;
      buffered = 0;
    }
    int64_t ask = kStreamInMemory - buffered;
    if (!to_end)
      ask = std::min(ask, request.length - count);
    int64_t n = platform::ReadNext(source.file, buffer.get() + buffered, static_cast<size_t>(ask));
    if (n < 0)
      return Outcome::System(Ending::kReadFailed, platform::LastError());
    if (n == 0)
      break;
    buffered += n;
    count += n;
    tell(WriteEvent::kRead, request.src_pos + count);
  }

  if (spill != nullptr) {
    if (Outcome written = spill_buffered(); !written.GoesOn())
      return written;
    buffer.reset();
    if (spill == &scratch)
      source.file = std::move(scratch);
    if (discarding)
      fresh_dest->filled.file.Close();  // nameless: nothing is left of it
  } else {
    taken.bytes = std::move(buffer);
  }
  taken.size = count;
  source.size = count;
  request.src_pos = 0;
  if (standard_input)
    platform::EndStandardInput();
  return {};
}
