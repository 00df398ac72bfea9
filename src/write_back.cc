#include "write_back.h"

#include <algorithm>

namespace {

// How long one look for another program's lock waits before the next.
constexpr int kLockPollMilliseconds = 50;

Outcome Failed(Cause cause = Cause::kSystem) {
  return {Ending::kWriteFailed, cause, cause == Cause::kSystem ? platform::LastError() : 0, 0};
}

// The end is worked out anew, unsigned: past the largest offset the plan holds only a stand-in.
Outcome PastEnd(Cause cause, const SplicePlan& plan) {
  return {Ending::kWriteFailed, cause, 0,
          static_cast<uint64_t>(plan.dst_pos) + static_cast<uint64_t>(plan.length)};
}

// The write-back's state and its undo. Whatever way the write-back is left before Commit, the
// destructor cuts the growth back and drops a fresh file; in any case it then releases the
// interrupts, so that one caught meanwhile ends the process now that nothing is left half done.
class Transaction {
 public:
  explicit Transaction(Watcher* watcher) : watcher_(watcher) { platform::CatchInterrupts(); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  ~Transaction() {
    if (!committed_)
      Undo();
    if (!committed_ && platform::Interrupted()) {
      if (fresh_)
        Tell(WriteEvent::kNotCreated, 0);
      else if (copying_)
        Tell(WriteEvent::kPartlyWritten, old_size_);
      else
        Tell(WriteEvent::kLeftAsItWas, 0);
    }
    dest.file.Close();
    platform::ReleaseInterrupts();
  }

  void Tell(WriteEvent event, int64_t value) {
    if (watcher_ != nullptr && watcher_->event != nullptr)
      watcher_->event(watcher_->context, event, value);
  }

  void Commit() { committed_ = true; }

  platform::FreshFile dest;  // the destination's handle; a name to give only when fresh
  bool fresh_ = false;
  bool grown_ = false;
  bool copying_ = false;  // bytes of the run may have been written
  int64_t old_size_ = 0;
  int64_t new_size_ = 0;

 private:
  void Undo() {
    // Only the growth made here is undone, and only while the file still ends where it was
    // left: whatever another writer appended meanwhile stays.
    int64_t size_now = 0;
    if (grown_ && platform::FileSize(dest.file, size_now) && size_now == new_size_)
      platform::SetFileSize(dest.file, old_size_);
    if (fresh_)
      platform::Discard(dest);
  }

  Watcher* watcher_;
  bool committed_ = false;
};

void Report(void* context, int64_t done) {
  static_cast<Transaction*>(context)->Tell(WriteEvent::kCopied, done);
}

// Waits for the destination's lock, looking again at short intervals so that an interrupt ends
// the wait; says once that it waits.
Outcome TakeLock(Transaction& t) {
  for (bool told = false;;) {
    switch (platform::TryLockForWriting(t.dest.file)) {
      case platform::Lock::kTaken:
        if (told)
          t.Tell(WriteEvent::kLockTaken, 0);
        return {};
      case platform::Lock::kFailed:
        return Failed();
      case platform::Lock::kBusy:
        break;
    }
    if (!told) {
      t.Tell(WriteEvent::kWaitingForLock, 0);
      told = true;
    }
    if (platform::Interrupted())
      return {Ending::kInterrupted};
    platform::Sleep(kLockPollMilliseconds);
  }
}

}  // namespace

WriteBackResult WriteBack(const SplicePlan& plan, const std::string& dest_file,
                          const platform::File& source, platform::File dest, Watcher* watcher,
                          const char* held, platform::FreshFile* filled) {
  Transaction t(watcher);
  t.dest.file = std::move(dest);
  t.fresh_ = !plan.dest_exists;
  if (!plan.dest_end_reachable)
    return {PastEnd(Cause::kPastLargestFile, plan)};

  // Everything the write-back needs, before anything is changed: its lack then fails with
  // nothing to undo.
  CopyBuffer buffer;  // a run held in memory is written from there and needs none
  if (held == nullptr && filled == nullptr && !MakeCopyBuffer(plan.length, buffer))
    return {{Ending::kOutOfMemory}};
  if (t.fresh_ && filled != nullptr) {
    t.dest = std::move(*filled);
  } else if (t.fresh_) {
    t.dest = platform::CreateFresh(dest_file);
    if (!t.dest.file.IsOpen())
      return {Failed()};
    // Refused, the copy is still right: its holes are then written as zeros.
    platform::MarkSparseLike(source, t.dest.file);
  } else {
    // Another splice into the same file waits for this one, and this one for it, instead of
    // undoing each other's growth; a program that holds a lock on the file is waited for.
    if (Outcome locked = TakeLock(t); !locked.GoesOn())
      return {locked};
    // The file shown and confirmed must still be the one the name leads to: a name that was
    // renamed, replaced or removed meanwhile is not patched behind the user's back.
    if (!platform::NameLeadsTo(dest_file, t.dest.file))
      return {Failed(Cause::kReplaced)};
  }
  const platform::File& file = t.dest.file;
  // Some file systems (NFS, FUSE, CIFS) report a failed write only when a handle of the file is
  // closed. Closing a second one asks them while the file is still held and the growth can still
  // be undone; it is had now, as a descriptor may be the one thing the system has no more of.
  platform::File deferred_check = platform::Duplicate(file);
  if (!deferred_check.IsOpen())
    return {Failed()};
  // The size is asked now, not taken from the opening: the file may have shrunk or grown while
  // the question was open, and the undo must restore what it holds now. A device has the size
  // it has, and a run that does not fit is refused before a byte of it is written.
  if (!platform::FileSize(file, t.old_size_))
    return {Failed()};
  int64_t device_size = 0;
  bool device = platform::IsDevice(file);
  if (platform::DeviceSize(file, device_size) && plan.dest_end > device_size)
    return {PastEnd(Cause::kPastDeviceEnd, plan)};

  // Grow first, then write the run: a failure part-way can then be undone by cutting the file
  // back to the size it had, and a full disk is met before any old byte is touched where the
  // file system allocates at the growth.
  t.new_size_ = std::max(t.old_size_, plan.dest_end);
  if (!device && t.new_size_ > t.old_size_) {
    if (!platform::SetFileSize(file, t.new_size_)) {
      int error = platform::LastError();
      int64_t size_now = 0;
      // A file system that holds no file this large says so only here.
      if (platform::FileSize(file, size_now) && size_now == t.old_size_ &&
          platform::IsFileTooLarge(error)) {
        return {PastEnd(Cause::kPastLargestFile, plan)};
      }
      return {{Ending::kWriteFailed, Cause::kSystem, error, 0}};
    }
    t.grown_ = true;
  }

  t.copying_ = true;
  CopyProgress progress{Report, &t};
  // Within one file, the run is read through the handle that holds the lock.
  const platform::File& from =
      platform::Relate(source, file) == platform::Relation::kSame ? file : source;
  Outcome copied =
      filled != nullptr ? Outcome{}
      : held != nullptr
          ? CopyBytes(held + plan.src_pos, plan.length, file, plan.dst_pos, &progress)
          : CopyRun(from, plan.src_pos, file, plan.dst_pos, plan.length, buffer, &progress);
  if (!copied.GoesOn())
    return {copied};
  // A device may hold the data back and fail to write it later, long after a report of success.
  if (device) {
    t.Tell(WriteEvent::kFlushing, 0);
    if (!platform::Flush(file))
      return {Failed()};
  }
  if (!deferred_check.Close())
    return {Failed()};
  if (platform::Interrupted())
    return {{Ending::kInterrupted}};
  // Another program that ignores the lock may have cut the file short meanwhile; the run must
  // still be there for success to be reported, and the size reported is the one the file has.
  int64_t size_after = 0;
  if (!platform::FileSize(file, size_after))
    return {Failed()};
  if (device)
    size_after = std::max(size_after, plan.dest_end);
  else if (size_after < plan.dest_end)
    return {Failed(Cause::kCutShort)};
  if (t.fresh_ && !platform::Publish(t.dest)) {
    int error = platform::LastError();
    return {{Ending::kWriteFailed,
             platform::IsNameTaken(error) ? Cause::kNameTaken : Cause::kSystem, error, 0}};
  }
  t.Commit();
  // Past the commit nothing can be undone; a close that fails still says the data may not
  // have arrived.
  if (!t.dest.file.Close())
    return {Failed()};
  return {{Ending::kWritten}, size_after};
}
