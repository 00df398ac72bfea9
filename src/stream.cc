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

namespace {

// Taking one stream's run: one buffer, for the bytes skipped and then for the bytes taken, and
// where the bytes go once they are more than it holds (the spill). The buffer fills from the
// front; once full and more is wanted, what it holds goes to the spill and it fills again.
class Taking {
 public:
  Taking(const platform::File& stream, const CopyRequest& request, Watcher* watcher,
         Destination* fresh_dest)
      : stream_(stream), request_(request), watcher_(watcher), fresh_dest_(fresh_dest) {}

  // The buffer, on a page as the copy's is (see CopyBuffer). Only the pages it is read into are
  // ever touched, so a short stream costs no more than its bytes.
  bool MakeBuffer() {
    buffer_ = PageAlignedBlock(static_cast<size_t>(kStreamInMemory));
    return buffer_ != nullptr;
  }

  // Reads and drops the bytes before the run. A stream that ends among them gives nothing.
  Outcome Skip() {
    for (int64_t skipped = 0; skipped < request_.src_pos;) {
      int64_t ask = std::min(request_.src_pos - skipped, kStreamInMemory);
      int64_t n = platform::ReadNext(stream_, buffer_.get(), static_cast<size_t>(ask));
      if (n < 0)
        return Outcome::System(Ending::kReadFailed, platform::LastError());
      if (n == 0) {
        ended_ = true;
        break;
      }
      skipped += n;
      Tell(WriteEvent::kRead, skipped);
    }
    return {};
  }

  // Reads the run, `request_.length` bytes or all to the end for a length of 0, and no byte past
  // it.
  Outcome Take() {
    const bool to_end = request_.length == 0;
    while (!ended_ && (to_end || count_ < request_.length)) {
      // Once the bytes go to a file, each read goes there at once: the writer of a pipe then
      // never waits for a whole buffer to be written.
      if (buffered_ == kStreamInMemory || (spill_ != nullptr && buffered_ > 0)) {
        if (spill_ == nullptr) {
          if (Outcome found = FindSpill(); !found.GoesOn())
            return found;
        }
        if (Outcome written = SpillBuffered(); !written.GoesOn())
          return written;
      }
      int64_t ask = kStreamInMemory - buffered_;
      if (!to_end)
        ask = std::min(ask, request_.length - count_);
      int64_t n = platform::ReadNext(stream_, buffer_.get() + buffered_, static_cast<size_t>(ask));
      if (n < 0)
        return Outcome::System(Ending::kReadFailed, platform::LastError());
      if (n == 0)
        break;
      buffered_ += n;
      count_ += n;
      Tell(WriteEvent::kRead, request_.src_pos + count_);
    }
    return spill_ != nullptr ? SpillBuffered() : Outcome{};
  }

  // The source the run is read from now: the temporary file, or the stream with the run in
  // memory or in the fresh destination.
  void Give(platform::File stream, Source& source) {
    if (spill_ == nullptr)
      source.in_memory = std::move(buffer_);
    buffer_.reset();
    if (!fill_failed_.GoesOn())
      fresh_dest_->state = Destination::FillFailed{fill_failed_};  // nameless: nothing is left
    source.file = spill_ == &scratch_ ? std::move(scratch_) : std::move(stream);
    source.size = count_;
    source.start = 0;
  }

  void Tell(WriteEvent event, int64_t value) const {
    if (watcher_ != nullptr)
      watcher_->Tell({event, value});
  }

 private:
  // Where the bytes go past the buffer. Straight into the destination where it is fresh, and only
  // where a kill leaves nothing behind: a file without a name. Where none can be made, into a
  // temporary file, as they would for an existing destination.
  Outcome FindSpill() {
    platform::FreshFile fresh;
    if (fresh_dest_ != nullptr && MakeFresh(fresh_dest_->name, true, fresh).GoesOn()) {
      fresh_dest_->state = Destination::Filled{std::move(fresh)};
      spill_ = &std::get<Destination::Filled>(fresh_dest_->state).fresh.file;
      base_ = request_.dst_pos;
      return {};
    }
    scratch_ = platform::CreateScratch();
    if (!scratch_.IsOpen())
      return Outcome::Because(Ending::kReadFailed, Cause::kScratch, platform::LastError());
    spill_ = &scratch_;
    return {};
  }

  // Writes what the buffer holds to the spill. A failure in the fresh destination is kept for
  // the write-back to report, as a failure there is, and the rest of the stream only counted;
  // one in a temporary file ends the taking.
  Outcome SpillBuffered() {
    const int64_t buffered = buffered_;
    buffered_ = 0;
    if (!fill_failed_.GoesOn())
      return {};
    Outcome written = WriteWhole(*spill_, buffer_.get(), buffered, base_ + count_ - buffered);
    if (written.GoesOn())
      return {};
    // The temporary file is to blame, not the source.
    if (spill_ == &scratch_)
      return Outcome::Because(Ending::kReadFailed, Cause::kScratch, written.error);
    fill_failed_ = Outcome::Because(Ending::kWriteFailed, written.cause, written.error);
    return {};
  }

  const platform::File& stream_;
  const CopyRequest& request_;
  Watcher* watcher_;
  Destination* fresh_dest_;
  CopyBuffer::Block buffer_;
  int64_t count_ = 0;     // the run's bytes read so far
  int64_t buffered_ = 0;  // the last `buffered_` bytes of `count_` are in the buffer
  bool ended_ = false;    // the stream ended among the skipped bytes
  platform::File scratch_;
  const platform::File* spill_ = nullptr;  // the temporary file, or the fresh destination
  int64_t base_ = 0;                       // where the spill holds the run's first byte
  Outcome fill_failed_;  // how writing into the fresh destination failed, where it did
};

}  // namespace

TakenSource TakeStream(OpenedFile opened, const CopyRequest& request, Watcher* watcher,
                       Destination* fresh_dest) {
  TakenSource taken;
  if (!opened.stream) {
    // A file or a device that standard input reads from too holds no answer either: its first
    // bytes are the run's, not a reply. Standard input then reads as its end, as for a stream.
    if (platform::IsStandardInput(opened.file))
      platform::EndStandardInput();
    taken.source.file = std::move(opened.file);
    taken.source.size = opened.size;
    taken.source.start = request.src_pos;
    return taken;
  }
  Taking taking(opened.file, request, watcher, fresh_dest);
  if (request.length == 0)
    taking.Tell(WriteEvent::kReadToItsEnd, 0);
  // Asked now: a stream that goes to a file is closed once taken.
  const bool standard_input = platform::IsStandardInput(opened.file);
  if (!taking.MakeBuffer())
    taken.outcome = Outcome::Ended(Ending::kOutOfMemory);
  if (taken.outcome.GoesOn())
    taken.outcome = taking.Skip();
  if (taken.outcome.GoesOn())
    taken.outcome = taking.Take();
  if (!taken.outcome.GoesOn())
    return taken;
  taking.Give(std::move(opened.file), taken.source);
  if (standard_input)
    platform::EndStandardInput();
  return taken;
}
