#include "write_back.h"

#include <algorithm>

#include "copy.h"
#include "keep.h"

namespace {

// How long one look for another program's lock waits before the next.
constexpr int kLockPollMilliseconds = 50;

// The stack the write-back's deepest calls need below its own frame (the progress shown after a
// step, the undo and its notice, a fresh file made and named: about 2 KiB in a release build),
// three times over.
constexpr size_t kStackNeeded = 6 << 10;

// Touches that much stack once, page by page from the top, before the first change: a stack
// limit too small for the write-back (ulimit -s) then ends the process while nothing is changed,
// never between the first change and the undo. Never inlined, so that the stack it takes is
// given back before the write-back goes on.
[[gnu::noinline]] char ReachStack() {
  volatile char depth[kStackNeeded];
  for (size_t at = kStackNeeded; at > 0; at = at > 1024 ? at - 1024 : 0)
    depth[at - 1] = 0;
  return depth[0];
}

Outcome WriteFailed() {
  return Outcome::System(Ending::kWriteFailed, platform::LastError());
}

// The write-back's state, its phases and its undo. Whatever way the write-back is left before
// Commit, the destructor puts back what the run replaced, cuts the growth back and drops a fresh
// file, checking each step and telling the watcher what is left; in any case it then releases
// the interrupts, so that one caught meanwhile ends the process now that nothing is left half
// done.
class Transaction {
 public:
  Transaction(const SplicePlan& plan, const std::string& dest_file, platform::File dest,
              Watcher* watcher, platform::FreshFile* filled)
      : plan_(plan), dest_file_(dest_file), watcher_(watcher), filled_(filled) {
    platform::CatchInterrupts();
    dest_.file = std::move(dest);
    fresh_ = !plan.dest_exists;
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  ~Transaction() {
    if (!committed_)
      Undo();
    dest_.file.Close();
    platform::ReleaseInterrupts();
  }

  // Everything the write-back needs, before anything is changed: its lack then fails with
  // nothing to undo. A run held in memory is written from there and needs no copy buffer.
  Outcome Prepare(bool held) {
    held_ = held;
    if (!plan_.dest_end_reachable)
      return PastEnd(Cause::kPastLargestFile);
    if (!held && filled_ == nullptr && !MakeCopyBuffer(plan_.length, buffer_))
      return Outcome::Ended(Ending::kOutOfMemory);
    return {};
  }

  // The destination made or locked, still the one confirmed, and its size known.
  Outcome Secure(const platform::File& source) {
    if (fresh_ && filled_ != nullptr) {
      dest_ = std::move(*filled_);
    } else if (fresh_) {
      dest_ = platform::CreateFresh(dest_file_);
      // Where it is made under its name, another file may have taken that name meanwhile.
      if (!dest_.file.IsOpen() && platform::IsNameTaken(platform::LastError()))
        return Outcome::Because(Ending::kWriteFailed, Cause::kNameTaken, platform::LastError());
      if (!dest_.file.IsOpen())
        return WriteFailed();
      // Refused, the copy is still right: its holes are then written as zeros.
      platform::MarkSparseLike(source, dest_.file);
    } else {
      // Another splice into the same file waits for this one, and this one for it, instead of
      // undoing each other's work; a program that holds a lock on the file is waited for.
      if (Outcome locked = TakeLock(); !locked.GoesOn())
        return locked;
      // The file shown and confirmed must still be the one the name leads to: a name that was
      // renamed, replaced or removed meanwhile is not patched behind the user's back.
      if (!platform::NameLeadsTo(dest_file_, dest_.file))
        return Outcome::Because(Ending::kWriteFailed, Cause::kReplaced);
    }
    // Some file systems (NFS, FUSE, CIFS) report a failed write only when a handle of the file
    // is closed. Closing a second one asks them while the file is still held and the change can
    // still be undone; it is had now, as a descriptor may be the one thing the system has no more
    // of.
    deferred_check_ = platform::Duplicate(dest_.file);
    if (!deferred_check_.IsOpen())
      return WriteFailed();
    // The size is asked now, not taken from the opening: the file may have shrunk or grown while
    // the question was open, and the undo must restore what it holds now. A device has the size
    // it has, and a run that does not fit is refused before a byte of it is written.
    platform::FileFacts facts;
    if (!platform::Examine(dest_.file, facts))
      return WriteFailed();
    old_size_ = facts.size;
    device_ = facts.device;
    if (facts.device_size >= 0 && plan_.dest_end > facts.device_size)
      return PastEnd(Cause::kPastDeviceEnd);
    relation_ = held_ ? platform::Relation::kDistinct : platform::Relate(source, dest_.file);
    return {};
  }

  // The bytes the run replaces in a file, kept before the first of them is written over. A
  // device's are not: writing an image onto a stick must not read the stick first.
  Outcome Keep() {
    kept_.start = plan_.dst_pos;
    kept_.end = std::min(plan_.dest_end, old_size_);
    if (fresh_ || kept_.end <= kept_.start)
      return {};
    if (device_) {
      kept_.how = KeptBytes::How::kNotKept;
      return {};
    }
    // A run that lands on itself changes nothing.
    if (plan_.src_pos == plan_.dst_pos && relation_ == platform::Relation::kSame)
      return {};
    if (held_ && !MakeCopyBuffer(kept_.end - kept_.start, buffer_))
      return Outcome::Because(Ending::kWriteFailed, Cause::kNotKept);
    return ::Keep(dest_.file, dest_file_, kept_.start, kept_.end, buffer_, kept_);
  }

  // Grown first, then the run written: a full disk is met before any old byte is touched where
  // the file system allocates at the growth.
  Outcome Grow() {
    new_size_ = std::max(old_size_, plan_.dest_end);
    if (device_ || new_size_ <= old_size_)
      return {};
    if (!platform::SetFileSize(dest_.file, new_size_)) {
      int error = platform::LastError();
      int64_t size_now = 0;
      // A file system that holds no file this large says so only here.
      if (platform::FileSize(dest_.file, size_now) && size_now == old_size_ &&
          platform::IsFileTooLarge(error))
        return PastEnd(Cause::kPastLargestFile);
      // Some file systems set no size ahead (FAT through its FUSE driver): a fresh file, which
      // nothing else sees, is then written without it, and its end made by the copy.
      if (fresh_ && size_now == old_size_) {
        sized_ = false;
        return {};
      }
      return Outcome::System(Ending::kWriteFailed, error);
    }
    grown_ = true;
    return {};
  }

  Outcome Copy(const platform::File& source, const char* held) {
    copying_ = true;
    if (filled_ != nullptr)
      return {};
    Outcome copied;
    if (held != nullptr) {
      copied = CopyBytes(held + plan_.src_pos, plan_.length, dest_.file, plan_.dst_pos, watcher_,
                         &done_);
    } else {
      // Within one file, the run is read through the handle that holds the lock.
      const platform::File& from = relation_ == platform::Relation::kSame ? dest_.file : source;
      backward_ = CopiesBackward(relation_, plan_.src_pos, plan_.dst_pos, plan_.length);
      copied = CopyRun(from, plan_.src_pos, dest_.file, plan_.dst_pos, plan_.length, relation_,
                       buffer_, watcher_, &done_);
    }
    // A fresh file without its size set ahead ends where the last byte written does: one that a
    // hole or an empty run leaves short gets its last byte, a zero, and with it its size.
    int64_t size_now = 0;
    if (copied.GoesOn() && !sized_ && new_size_ > 0 && platform::FileSize(dest_.file, size_now) &&
        size_now < new_size_)
      copied = WriteWhole(dest_.file, "", 1, new_size_ - 1);
    return copied;
  }

  // The run is where it belongs, as far as the system can tell before it is committed.
  Outcome Verify() {
    // A device may hold the data back and fail to write it later, long after a report of
    // success.
    if (device_) {
      Tell({WriteEvent::kFlushing});
      if (!platform::SyncToDevice(dest_.file))
        return WriteFailed();
    }
    if (!deferred_check_.Close())
      return WriteFailed();
    if (platform::Interrupted())
      return Outcome::Ended(Ending::kInterrupted);
    // Another program that ignores the lock may have cut the file short meanwhile; the run must
    // still be there for success to be reported, and the size reported is the one the file has.
    if (!platform::FileSize(dest_.file, size_after_))
      return WriteFailed();
    if (device_)
      size_after_ = std::max(size_after_, plan_.dest_end);
    else if (size_after_ < plan_.dest_end)
      return Outcome::Because(Ending::kWriteFailed, Cause::kCutShort);
    return {};
  }

  // A fresh file gets its name; then nothing is undone any more.
  WriteBackResult Publish() {
    if (fresh_ && !platform::Publish(dest_)) {
      int error = platform::LastError();
      return {Outcome::Because(Ending::kWriteFailed,
                               platform::IsNameTaken(error) ? Cause::kNameTaken : Cause::kSystem,
                               error)};
    }
    committed_ = true;
    // Past the commit nothing can be undone; a close that fails still says the data may not
    // have arrived.
    if (!dest_.file.Close())
      return {WriteFailed()};
    return {Outcome::Ended(Ending::kWritten), size_after_};
  }

 private:
  void Tell(const WriteNotice& notice) {
    if (watcher_ != nullptr)
      watcher_->Tell(notice);
  }

  // The end is worked out anew, unsigned: past the largest offset the plan holds only a
  // stand-in.
  Outcome PastEnd(Cause cause) const {
    return Outcome::PastEnd(
        cause, static_cast<uint64_t>(plan_.dst_pos) + static_cast<uint64_t>(plan_.length));
  }

  // Waits for the destination's lock, looking again at short intervals so that an interrupt
  // ends the wait; says once that it waits.
  Outcome TakeLock() {
    for (bool told = false;;) {
      switch (platform::TryLockForWriting(dest_.file)) {
        case platform::Lock::kTaken:
          if (told)
            Tell({WriteEvent::kLockTaken});
          return {};
        case platform::Lock::kFailed:
          return WriteFailed();
        case platform::Lock::kBusy:
          break;
      }
      if (!told) {
        Tell({WriteEvent::kWaitingForLock});
        told = true;
      }
      if (platform::Interrupted())
        return Outcome::Ended(Ending::kInterrupted);
      platform::Sleep(kLockPollMilliseconds);
    }
  }

  // Each step checks what it did; only what is so is told.
  void Undo() {
    const bool interrupted = platform::Interrupted();
    if (fresh_) {
      const bool under_name = dest_.under_name;
      if (!platform::Discard(dest_))
        Tell({WriteEvent::kNotRemoved, under_name ? 1 : 0, 0, 0, 0, interrupted});
      else if (interrupted)
        Tell({WriteEvent::kNotCreated, 0, 0, 0, 0, interrupted});
      return;
    }
    const platform::File& file = dest_.file;
    bool whole = true;
    // The growth goes first: its space comes back before the kept bytes go back, and the file
    // ends again where shared blocks line up with it. Only while the file still ends where it was
    // left: whatever another writer appended meanwhile stays.
    bool cut_back = !grown_;
    if (grown_) {
      int64_t size_now = -1;  // unknown where the system cannot tell
      if (!platform::FileSize(file, size_now))
        size_now = -1;
      cut_back = size_now == new_size_ && platform::SetFileSize(file, old_size_);
      if (!cut_back) {
        Tell({WriteEvent::kNotCutBack, old_size_, 0, 0, size_now, interrupted});
        whole = false;
      }
    }
    if (copying_ && kept_.Kept()) {
      int64_t limit = 0;
      int64_t missed = 0;
      if (!platform::FileSize(file, limit) || !PutBack(file, kept_, buffer_, limit, missed)) {
        Tell({WriteEvent::kNotPutBack, 0, missed, kept_.end - 1, 0, interrupted});
        whole = false;
      }
    } else if (copying_) {
      // What stays of a run that was not kept: the bytes written, in the order the copy went,
      // less a growth that was cut back.
      int64_t first = backward_ ? plan_.dest_end - done_ : plan_.dst_pos;
      int64_t end = backward_ ? plan_.dest_end : plan_.dst_pos + done_;
      if (cut_back && !device_)
        end = std::min(end, old_size_);
      if (end > first || !interrupted) {
        Tell({WriteEvent::kRunWritten, done_, first, end - 1, 0, interrupted});
        whole = false;
      }
    }
    if (whole && interrupted)
      Tell({WriteEvent::kLeftAsItWas, 0, 0, 0, 0, interrupted});
  }

  const SplicePlan& plan_;
  const std::string& dest_file_;
  Watcher* watcher_;
  platform::FreshFile* filled_;  // a fresh destination that already holds the run
  platform::FreshFile dest_;     // the destination's handle; a name to give only when fresh
  platform::File deferred_check_;
  CopyBuffer buffer_;
  KeptBytes kept_;
  platform::Relation relation_ =
      platform::Relation::kDistinct;  // of the source and the destination
  bool held_ = false;                 // the run is held in memory
  bool fresh_ = false;
  bool device_ = false;
  bool grown_ = false;
  bool sized_ = true;      // a fresh file's size was set ahead, or needed no setting
  bool copying_ = false;   // bytes of the run may have been written
  bool backward_ = false;  // the copy goes from the run's end towards its start
  bool committed_ = false;
  int64_t done_ = 0;  // the run's bytes done so far
  int64_t old_size_ = 0;
  int64_t new_size_ = 0;
  int64_t size_after_ = 0;
};

}  // namespace

WriteBackResult WriteBack(const SplicePlan& plan, const std::string& dest_file,
                          const platform::File& source, platform::File dest, Watcher* watcher,
                          const char* held, platform::FreshFile* filled) {
  Transaction t(plan, dest_file, std::move(dest), watcher, filled);
  if (Outcome phase = t.Prepare(held != nullptr); !phase.GoesOn())
    return {phase};
  if (Outcome phase = t.Secure(source); !phase.GoesOn())
    return {phase};
  ReachStack();
  if (Outcome phase = t.Keep(); !phase.GoesOn())
    return {phase};
  if (Outcome phase = t.Grow(); !phase.GoesOn())
    return {phase};
  if (Outcome phase = t.Copy(source, held); !phase.GoesOn())
    return {phase};
  if (Outcome phase = t.Verify(); !phase.GoesOn())
    return {phase};
  return t.Publish();
}
