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

TakenSource TakeStream(OpenedFile opened, const CopyRequest& request, Watcher* watcher,
                       Destination* fresh_dest) {
  TakenSource taken;
  Source& source = taken.source;
  source.size = opened.size;
  source.start = request.src_pos;
  if (!opened.stream) {
    // A file or a device that standard input reads from too holds no answer either: its first
    // bytes are the run's, not a reply. Standard input then reads as its end, as for a stream.
    if (platform::IsStandardInput(opened.file))
      platform::EndStandardInput();
    source.file = std::move(opened.file);
    return taken;
  }
  auto failed = [&taken](Outcome outcome) {
    taken.outcome = outcome;
    return std::move(taken);
  };
  auto tell = [watcher](WriteEvent event, int64_t value) {
    if (watcher != nullptr)
      watcher->Tell({event, value});
  };
  if (request.length == 0)
    tell(WriteEvent::kReadToItsEnd, 0);
  // Asked now: a stream that goes to a file is closed once taken.
  bool standard_input = platform::IsStandardInput(opened.file);

  // One buffer, for the bytes skipped and then for the bytes taken, on a page as the copy's is
  // (see CopyBuffer). Only the pages it is read into are ever touched, so a short stream costs
  // no more than its bytes.
  CopyBuffer::Block buffer = PageAlignedBlock(static_cast<size_t>(kStreamInMemory));
  if (!buffer)
    return failed(Outcome::Ended(Ending::kOutOfMemory));

  // A stream that ends among the skipped bytes gives nothing.
  bool ended = false;
  for (int64_t skipped = 0; skipped < request.src_pos;) {
    int64_t ask = std::min(request.src_pos - skipped, kStreamInMemory);
    int64_t n = platform::ReadNext(opened.file, buffer.get(), static_cast<size_t>(ask));
    if (n < 0)
      return failed(Outcome::System(Ending::kReadFailed, platform::LastError()));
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
  // How writing into the fresh destination failed, where it did; the rest is then only counted.
  Outcome fill_failed;
  // Writes what the buffer holds to the spill. A failure in the fresh destination is kept for the
  // write-back to report, as a failure there is; one in a temporary file ends the taking.
  auto spill_buffered = [&]() -> Outcome {
    if (!fill_failed.GoesOn())
      return {};
    Outcome written = WriteWhole(*spill, buffer.get(), buffered, base + count - buffered);
    if (written.GoesOn())
      return {};
    // The temporary file is to blame, not the source.
    if (spill == &scratch)
      return Outcome::Because(Ending::kReadFailed, Cause::kScratch, written.error);
    fill_failed = Outcome::Because(Ending::kWriteFailed, written.cause, written.error);
    return {};
  };
  while (!ended && (to_end || count < request.length)) {
    // Once the bytes go to a file, each read goes there at once: the writer of a pipe then never
    // waits for a whole buffer to be written.
    if (buffered == kStreamInMemory || (spill != nullptr && buffered > 0)) {
      if (spill == nullptr && fresh_dest != nullptr) {
        // Straight into the destination only where a kill leaves nothing behind: a file without
        // a name. Where none can be made, the bytes go to a temporary file as they would for an
        // existing destination.
        platform::FreshFile fresh;
        if (MakeFresh(fresh_dest->name, true, fresh).GoesOn()) {
          fresh_dest->state = Destination::Filled{std::move(fresh)};
          spill = &std::get<Destination::Filled>(fresh_dest->state).fresh.file;
          base = request.dst_pos;
        }
      }
      if (spill == nullptr) {
        scratch = platform::CreateScratch();
        if (!scratch.IsOpen())
          return failed(
              Outcome::Because(Ending::kReadFailed, Cause::kScratch, platform::LastError()));
        spill = &scratch;
      }
      if (Outcome written = spill_buffered(); !written.GoesOn())
        return failed(written);
      buffered = 0;
    }
    int64_t ask = kStreamInMemory - buffered;
    if (!to_end)
      ask = std::min(ask, request.length - count);
    int64_t n = platform::ReadNext(opened.file, buffer.get() + buffered, static_cast<size_t>(ask));
    if (n < 0)
      return failed(Outcome::System(Ending::kReadFailed, platform::LastError()));
    if (n == 0)
      break;
    buffered += n;
    count += n;
    tell(WriteEvent::kRead, request.src_pos + count);
  }

  if (spill != nullptr) {
    if (Outcome written = spill_buffered(); !written.GoesOn())
      return failed(written);
    buffer.reset();
    if (!fill_failed.GoesOn())
      fresh_dest->state = Destination::FillFailed{fill_failed};  // nameless: nothing is left of it
  } else {
    source.in_memory = std::move(buffer);
  }
  source.file = spill == &scratch ? std::move(scratch) : std::move(opened.file);
  source.size = count;
  source.start = 0;
  if (standard_input)
    platform::EndStandardInput();
  return taken;
}
