#include "write_back.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <variant>

#include "copy.h"
#include "keep.h"
#include "run_journal.h"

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

// The write-back's steps, in order, each the function of its name, with the phase it leaves set
// once it succeeded and what holds from then on (each phase keeps what the ones before it hold;
// the undo relies on nothing else). A phase that says what holds is set right after its step; the
// one that says what may have happened, kCopying, just before the step's first change.
//   Prepare       kStarted    nothing is changed; the copy buffer, where one is needed, is had.
//   Secure        kSecured    an existing destination is locked, still the file that was
//                             confirmed, and `old_size_` bytes long; a fresh one exists, without
//                             its name, or under it, locked, with a journal beside it that says
//                             it did not exist, where one can stand. Nothing of the user's is
//                             changed.
//   KeepReplaced  kKept       the bytes [kept_.start, kept_.end) the run replaces are kept, or
//                             `kept_.how` says that they need not be or are not; where the
//                             journal is open it holds them, its table and its header, and a
//                             kill from here on leaves it for the next run; where the run is
//                             written atomically instead (`atomic_`), the block it lies in is
//                             held in memory as it is and as it is to be; nothing is changed
//                             yet.
//   Grow          kGrown      the file is `new_size_` bytes long, grown where the run ends past
//                             `old_size_` (a fresh file on a file system that sets no size ahead
//                             reaches it only by the copy); every byte below `old_size_` is as it
//                             was.
//   Copy          kCopying    bytes of the run may be written: every one in `track_`'s written
//                             range, nothing outside it; the file is still `new_size_` long
//                             unless another program changed it (the copy checks before each
//                             step). A block written atomically is one step, on the medium once
//                             it is taken; one the system refuses outright leaves nothing
//                             written, and the run gets its journal then and is copied.
//   Verify        (kCopying)  the run is where it belongs, as far as the system can tell (and,
//                             asked to outlast a power cut, on the medium).
//   Publish       kCommitted  the run is written whole and checked, a fresh file has its name:
//                             nothing is undone any more.
//   (Run)                     the journal is removed, before the success is told.
// In a debug build each phase is checked as it is set, against what the state and one look at
// the file can show (CheckPhase); what the bytes hold is the tests' to show.
enum class Phase { kStarted, kSecured, kKept, kGrown, kCopying, kCommitted };

// The write-back's state, its phases and its undo. Whatever way the write-back is left before
// the commit, what was done is undone: the bytes the run replaced are put back, the growth is cut
// back, a fresh file is dropped, each step checked and what is left told to the watcher; then the
// interrupts are released, so that one caught meanwhile ends the process now that nothing is left
// half done. After the commit the interrupts stay held back for the caller (see WriteBack).
class Transaction {
 public:
  // `source` and `dest` stay the caller's, as long as the transaction lasts.
  Transaction(const SplicePlan& plan, const Source& source, Destination& dest, Watcher* watcher)
      : plan_(plan), source_(source), dest_(dest), kind_(dest.kind()), watcher_(watcher) {
    platform::CatchInterrupts();
    track_.watcher = watcher;
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  ~Transaction() {
    if (phase_ == Phase::kCommitted) {
      // The patch stands whole; the success is still to be told, and the interrupt ends the
      // process only after that. Only a watcher is told of it here.
      if (watcher_ != nullptr && platform::Interrupted())
        Tell({WriteEvent::kInterruptedAfterCommit, 0, 0, 0, 0, true});
      return;
    }
    if (!undone_)
      Undo();
    Handle().Close();
    platform::ReleaseInterrupts();
  }

  // The steps in order, up to the first that does not go on.
  WriteBackResult Run() {
    Outcome ended = Prepare();
    if (ended.GoesOn())
      ended = Secure();
    if (ended.GoesOn()) {
      Reach(Phase::kSecured);
      ReachStack();
      ended = KeepReplaced();
    }
    if (ended.GoesOn()) {
      Reach(Phase::kKept);
      ended = Grow();
    }
    if (ended.GoesOn()) {
      Reach(Phase::kGrown);
      ended = Copy();
    }
    if (ended.GoesOn())
      ended = Verify();
    if (ended.GoesOn())
      ended = Publish();
    if (ended.GoesOn()) {
      Reach(Phase::kCommitted);
      // The run stands whole; its journal goes while the lock is still held, so that a run that
      // waits for the lock finds none. One that stays would only be found whole by the next run,
      // but the tool must not report a success it leaves a journal behind for.
      if (!journal_.Remove(plan_.durable)) {
        Handle().Close();
        return {WriteFailed()};
      }
      // Past the commit nothing can be undone; a close that fails still says the data may not
      // have arrived.
      if (!Handle().Close())
        return {WriteFailed()};
      return {Outcome::Ended(Ending::kWritten), size_after_};
    }
    // Undone now rather than when the transaction goes, so that a file another program cut short
    // is named with the size the undo left it at.
    ended_ = ended;
    undone_ = true;
    Undo();
    if (ended_.cause == Cause::kCutShort && cut_left_ >= 0)
      ended_.where = static_cast<uint64_t>(cut_left_);
    return {ended_};
  }

 private:
  bool Fresh() const { return kind_ != Destination::Kind::kExisting; }
  bool InMemory() const { return source_.in_memory != nullptr; }

  // The destination's one handle: the existing file, or the fresh one once it is made.
  platform::File& Handle() { return Fresh() ? made_.file : dest_.existing().file; }
  const platform::File& Handle() const { return Fresh() ? made_.file : dest_.existing().file; }

  // Everything the write-back needs, before anything is changed: its lack then fails with
  // nothing to undo. A run in memory is written from there, and a fresh file that already holds
  // the run copies nothing: neither needs a copy buffer.
  Outcome Prepare() {
    if (!plan_.dest_end_reachable)
      return PastEnd(Cause::kPastLargestFile);
    if (!InMemory() && kind_ != Destination::Kind::kFilled &&
        !MakeCopyBuffer(plan_.length, buffer_))
      return Outcome::Ended(Ending::kOutOfMemory);
    return {};
  }

  // The destination made or locked, still the one confirmed, and its size known.
  Outcome Secure() {
    switch (kind_) {
      case Destination::Kind::kFilled:
        made_ = std::move(std::get<Destination::Filled>(dest_.state).fresh);
        break;
      case Destination::Kind::kToMake: {
        // A name that leads to a directory counts as no file, and a fresh file could never take
        // it: told now rather than once the whole run is written.
        if (platform::IsDirectory(dest_.name))
          return Outcome::Because(Ending::kWriteFailed, Cause::kIsDirectory);
        if (Outcome made = MakeFresh(dest_.name, false, made_, true); !made.GoesOn())
          return made;
        if (!made_.file.IsOpen()) {
          if (Outcome made = MakeUnderItsName(); !made.GoesOn())
            return made;
        }
        // Refused, the copy is still right: its holes are then written as zeros.
        platform::MarkSparseLike(source_.file, made_.file);
        break;
      }
      case Destination::Kind::kExisting:
        // Another splice into the same file waits for this one, and this one for it, instead of
        // undoing each other's work; a program that holds a lock on the file is waited for.
        if (Outcome locked = TakeLock(); !locked.GoesOn())
          return locked;
        // The file shown and confirmed must still be the one the name leads to: a name that was
        // renamed, replaced or removed meanwhile is not patched behind the user's back.
        if (!platform::NameLeadsTo(dest_.name, Handle()))
          return Outcome::Because(Ending::kWriteFailed, Cause::kReplaced);
        break;
      case Destination::Kind::kFillFailed:  // WriteBack ends it before a transaction begins
        return std::get<Destination::FillFailed>(dest_.state).failure;
    }
    // Some file systems (NFS, FUSE, CIFS) report a failed write only when a handle of the file
    // is closed. Closing a second one asks them while the file is still locked and the change
    // can still be undone; it is had now, as a descriptor may be the one thing the system has no
    // more of. A file system known to report nothing there needs none.
    if (platform::CloseMayReport(Handle())) {
      deferred_check_ = platform::Duplicate(Handle());
      if (!deferred_check_.IsOpen())
        return WriteFailed();
    }
    // The size is asked now, not taken from the opening: the file may have shrunk or grown while
    // the question was open, and the undo must restore what it holds now. A device has the size
    // it has, and a run that does not fit is refused before a byte of it is written.
    platform::FileFacts facts;
    if (!platform::Examine(Handle(), facts))
      return WriteFailed();
    old_size_ = new_size_ = facts.size;
    device_ = facts.device;
    if (facts.device_size >= 0 && plan_.dest_end > facts.device_size)
      return PastEnd(Cause::kPastDeviceEnd);
    // A fresh file, made here exclusively, is no other file: where the system cannot tell two
    // files apart (FUSE), its run is still written upwards, never from the back, which a file
    // system that sets no size ahead refuses past the end of what it holds (fusefat).
    relation_ = InMemory() || Fresh() ? platform::Relation::kDistinct
                                      : platform::Relate(source_.file, Handle());
    return {};
  }

  // A fresh file that can only stand under its own name, where a kill would leave it partly
  // written: its journal first, which says that the file did not exist, then the file, locked
  // as an existing one is for the journal's sake, then the file's identity in the journal.
  // Where no journal can stand, the file is made all the same, as it always was.
  Outcome MakeUnderItsName() {
    if (plan_.length > 0) {
      JournaledRun run{.start = plan_.dst_pos,
                       .length = plan_.length,
                       .old_size = 0,
                       .from = InMemory() ? nullptr : &source_.file,
                       .in_memory = InMemory() ? source_.in_memory.get() : nullptr,
                       .src_pos = plan_.src_pos,
                       .durable = plan_.durable};
      if (Outcome written = journal_.WriteForMade(dest_.name, run); !written.GoesOn())
        return written;
    }
    if (Outcome made = MakeHeldFresh(made_); !made.GoesOn())
      return made;
    if (!journal_.IsOpen())
      return {};
    if (Outcome locked = TakeLock(); !locked.GoesOn())
      return locked;
    return journal_.Identify(made_.file, plan_.durable);
  }

  // The bytes the run replaces in a file, kept before the first of them is written over. A
  // device's are not: writing an image onto a stick must not read the stick first.
  Outcome KeepReplaced() {
    kept_.start = plan_.dst_pos;
    kept_.end = std::min(plan_.dest_end, old_size_);
    if (Fresh())
      return {};
    if (device_) {
      if (kept_.end > kept_.start)
        kept_.how = KeptBytes::How::kLeftOut;
      return {};
    }
    // A run that lands on itself changes nothing.
    if (plan_.src_pos == plan_.dst_pos && relation_ == platform::Relation::kSame)
      return {};
    if (NeedsJournal()) {
      if (Outcome planned = PlanAtomic(); !planned.GoesOn())
        return planned;
      // Written atomically, the run needs no journal; its bytes are kept for the undo within
      // this run as those of a run without one.
      if (atomic_.size == 0) {
        if (Outcome journaled = Journal(); !journaled.GoesOn() || journal_.IsOpen())
          return journaled;
        if (!plan_.no_journal_told)
          Tell({WriteEvent::kNotJournaled});
        // Kept as a run without a journal is: a place on the file's own file system may still
        // share its blocks.
        kept_ = KeptBytes{};
        kept_.start = plan_.dst_pos;
        kept_.end = std::min(plan_.dest_end, old_size_);
      }
    }
    if (kept_.end <= kept_.start)
      return {};
    if (InMemory() && !MakeCopyBuffer(kept_.end - kept_.start, buffer_))
      return Outcome::Because(Ending::kWriteFailed, Cause::kNotKept);
    return Keep(Handle(), dest_.name, kept_.start, kept_.end, buffer_, kept_);
  }

  // The run's journal, made and written whole beside the file (its kept bytes in `kept_`, which
  // holds nothing before). Ends kGoOn with it open; for a run that need not outlast a power cut,
  // also kGoOn without one where none can stand beside the file.
  Outcome Journal() {
    if (InMemory() && !MakeCopyBuffer(std::max<int64_t>(kept_.end - kept_.start, 1), buffer_))
      return Outcome::Because(Ending::kWriteFailed, Cause::kNotKept);
    const platform::File& from = relation_ == platform::Relation::kSame ? Handle() : source_.file;
    JournaledRun run{.start = plan_.dst_pos,
                     .length = plan_.length,
                     .old_size = old_size_,
                     .from = InMemory() ? nullptr : &from,
                     .in_memory = InMemory() ? source_.in_memory.get() : nullptr,
                     .src_pos = plan_.src_pos,
                     .durable = plan_.durable};
    if (Outcome written = journal_.Write(Handle(), dest_.name, run, buffer_, kept_);
        !written.GoesOn())
      return written;
    if (journal_.IsOpen() || !plan_.durable)
      return {};
    // No journal: the undo within this run is all there is, which a power cut's safety, where
    // asked for, is not.
    return journal_.Failure().GoesOn() ? Outcome::Because(Ending::kWriteFailed, Cause::kNoJournal)
                                       : journal_.Failure();
  }

  // A run asked to outlast a power cut that lies within the old size, in a block the file system
  // writes whole or not at all (platform::AtomicWriteUnit), is written by one such write in place
  // of a journal and its four flushes: the block is read, and the run's bytes put into a copy of
  // it, now, before anything is changed. Up to kKeptInMemory, as both copies are held in memory.
  // Where there is no such block, or it cannot be read or held, `atomic_` stays empty and the
  // journal serves, as it does for every other run.
  Outcome PlanAtomic() {
    const int64_t size = AtomicBlockFor(plan_, old_size_, Handle());
    if (size <= 0)
      return {};
    AtomicBlock block{.start = plan_.dst_pos / size * size,
                      .size = size,
                      .before = PageAlignedBlock(static_cast<size_t>(size)),
                      .after = PageAlignedBlock(static_cast<size_t>(size))};
    if (block.before == nullptr || block.after == nullptr ||
        !ReadWhole(Handle(), block.before.get(), size, block.start).GoesOn())
      return {};
    std::copy_n(block.before.get(), size, block.after.get());
    char* run = block.after.get() + (plan_.dst_pos - block.start);
    if (InMemory()) {
      std::copy_n(source_.in_memory.get() + plan_.src_pos, plan_.length, run);
    } else {
      // Within one file, the run is read through the handle that holds the lock, before any of
      // it is written: the bytes as they were, wherever the two ranges overlap.
      const platform::File& from = relation_ == platform::Relation::kSame ? Handle() : source_.file;
      if (Outcome read = ReadWhole(from, run, plan_.length, plan_.src_pos); !read.GoesOn())
        return read;
    }
    atomic_ = std::move(block);
    return {};
  }

  // Grown first, then the run written: a full disk is met before any old byte is touched where
  // the file system allocates at the growth.
  Outcome Grow() {
    const int64_t size = std::max(old_size_, plan_.dest_end);
    if (!device_ && size > old_size_ && !platform::SetFileSize(Handle(), size)) {
      int error = platform::LastError();
      int64_t size_now = 0;
      // A file system that holds no file this large says so only here.
      if (platform::FileSize(Handle(), size_now) && size_now == old_size_ &&
          platform::IsFileTooLarge(error)) {
        // Or past the largest this process may write, which is not the file system's doing.
        int64_t limit = platform::FileSizeLimit();
        return PastEnd(limit >= 0 && size > limit ? Cause::kPastSizeLimit
                                                  : Cause::kPastLargestFile);
      }
      // Some file systems set no size ahead (FAT through its FUSE driver): a fresh file, which
      // nothing else sees, is then written without it, and its end made by the copy.
      if (!Fresh() || size_now != old_size_)
        return Outcome::System(Ending::kWriteFailed, error);
      sized_ = false;
    }
    if (!device_)
      new_size_ = size;
    return {};
  }

  Outcome Copy() {
    Reach(Phase::kCopying);
    if (kind_ == Destination::Kind::kFilled)
      return {};
    const platform::File& to = Handle();
    if (Outcome zeroed = ZerosBeforeRun(); !zeroed.GoesOn())
      return zeroed;
    // Another program that ignores the lock may cut the file short meanwhile: the copy stops at
    // once rather than write the rest of the run past that end and grow the file again. A fresh
    // file nobody sees, and a device that has the size it has, need no look.
    if (!Fresh() && !device_) {
      track_.least_size = new_size_;
      track_.holes_tell = platform::WritesShowAsData(to);
    }
    if (atomic_.size > 0) {
      bool refused = false;
      Outcome written = WriteBlock(refused);
      if (!refused)
        return written;
      // Refused outright, with nothing written: the run gets its journal after all, made now as
      // the keeping would have made it, and is copied as any other.
      atomic_ = AtomicBlock{};
      kept_ = KeptBytes{};
      kept_.start = plan_.dst_pos;
      kept_.end = std::min(plan_.dest_end, old_size_);
      if (Outcome journaled = Journal(); !journaled.GoesOn())
        return journaled;
    }
    // What a kill leaves must be told apart block by block from the journal.
    track_.whole_blocks = journal_.IsOpen();
    Outcome copied;
    if (InMemory()) {
      copied = CopyBytes(source_.in_memory.get() + plan_.src_pos, plan_.length, to, plan_.dst_pos,
                         &track_);
    } else {
      // Within one file, the run is read through the handle that holds the lock.
      const platform::File& from = relation_ == platform::Relation::kSame ? to : source_.file;
      copied = CopyRun(from, plan_.src_pos, to, plan_.dst_pos, plan_.length, relation_, buffer_,
                       &track_);
    }
    // A fresh file without its size set ahead ends where the last byte written does: one that a
    // hole or an empty run leaves short gets its last byte, a zero, and with it its size.
    int64_t size_now = 0;
    if (copied.GoesOn() && !sized_ && new_size_ > 0 && platform::FileSize(to, size_now) &&
        size_now < new_size_)
      copied = WriteWhole(to, "", 1, new_size_ - 1);
    return copied;
  }

  // A file system that sets no size ahead (fusefat) was seen to give a fresh file's first block
  // the bytes a removed file had left there, when the file's first write lands past it: what
  // lies before the run is written as zeros first, upwards, as the run is.
  Outcome ZerosBeforeRun() {
    if (!Fresh() || sized_ || plan_.dst_pos <= 0)
      return {};
    constexpr int64_t kZeros = int64_t{64} << 10;
    std::unique_ptr<char[]> zeros(new (std::nothrow) char[kZeros]());
    if (zeros == nullptr)
      return Outcome::Ended(Ending::kOutOfMemory);
    for (int64_t at = 0; at < plan_.dst_pos;) {
      if (platform::Interrupted())
        return Outcome::Ended(Ending::kInterrupted);
      const int64_t n = std::min(kZeros, plan_.dst_pos - at);
      if (Outcome written = WriteWhole(Handle(), zeros.get(), n, at); !written.GoesOn())
        return written;
      at += n;
    }
    return {};
  }

  // The block that holds the run, written by one atomic write: where the system refuses it with
  // nothing written, `refused` says so. A write that fails otherwise landed whole or not at all:
  // what the file holds now tells which, and the undo puts back a run that landed.
  Outcome WriteBlock(bool& refused) {
    const platform::File& file = Handle();
    refused = false;
    if (platform::Interrupted())
      return Outcome::Ended(Ending::kInterrupted);
    int64_t size = 0;
    if (!platform::FileSize(file, size))
      return WriteFailed();
    // Cut short by another program since the block was read: written, it would grow the file
    // again with bytes that are gone.
    if (size < atomic_.start + atomic_.size)
      return Outcome::CutShort(size);
    if (platform::WriteAtomically(file, atomic_.start, atomic_.after.get(),
                                  static_cast<size_t>(atomic_.size), refused)) {
      TrackRun();
      return {};
    }
    if (refused)
      return {};
    const Outcome failed = WriteFailed();
    // The run's bytes are read back over the new ones in memory, which are not needed again.
    char* run = atomic_.after.get() + (plan_.dst_pos - atomic_.start);
    const char* old_run = atomic_.before.get() + (plan_.dst_pos - atomic_.start);
    if (!ReadWhole(file, run, plan_.length, plan_.dst_pos).GoesOn() ||
        !std::equal(run, run + plan_.length, old_run))
      TrackRun();
    return failed;
  }

  // The whole run taken by the system, as one write.
  void TrackRun() {
    track_.written_start = track_.last_start = plan_.dst_pos;
    track_.written_end = track_.last_end = plan_.dest_end;
    track_.done = plan_.length;
    Tell({WriteEvent::kCopied, plan_.length});
  }

  // The run is where it belongs, as far as the system can tell before it is committed.
  Outcome Verify() {
    const platform::File& file = Handle();
    // A device may hold the data back and fail to write it later, long after a report of
    // success.
    if (device_) {
      Tell({WriteEvent::kFlushing});
      if (!platform::SyncToDevice(file))
        return WriteFailed();
    }
    if (!deferred_check_.Close())
      return WriteFailed();
    // Asked to outlast a power cut: the run reaches the medium before its journal goes, and a
    // fresh file before it gets its name. A block written atomically was on it once written.
    if (plan_.durable && !device_ && atomic_.size == 0 && !platform::SyncToDevice(file))
      return WriteFailed();
    if (platform::Interrupted())
      return Outcome::Ended(Ending::kInterrupted);
    // Another program that ignores the lock may have cut the file short after the copy's last
    // look; the run must still be there for success to be reported, and the size reported is
    // the one the file has.
    if (!platform::FileSize(file, size_after_))
      return WriteFailed();
    if (device_)
      size_after_ = std::max(size_after_, plan_.dest_end);
    else if (size_after_ < new_size_)
      return Outcome::CutShort(size_after_);
    // Cut and grown again to its size after the last step: only a hole where the run went shows.
    return CheckWritten(file, track_);
  }

  // A fresh file gets its name, with a step that never replaces another file.
  Outcome Publish() {
    if (!Fresh())
      return {};
    if (platform::Publish(made_)) {
      if (plan_.durable && !platform::SyncDirectoryOf(dest_.name))
        return WriteFailed();
      return {};
    }
    int error = platform::LastError();
    Cause cause = Cause::kSystem;
    if (platform::IsNameTaken(error))
      cause = platform::IsDirectory(dest_.name) ? Cause::kIsDirectory : Cause::kNameTaken;
    return Outcome::Because(Ending::kWriteFailed, cause, error);
  }

  void Reach(Phase phase) {
    phase_ = phase;
#ifndef NDEBUG
    CheckPhase();
#endif
  }

#ifndef NDEBUG
  // What the phase just set says, as far as the state and one look at the file can show: the
  // sizes, the kept range within the run, the written range within the run and, below the old
  // size, within the kept range, the handles open and the lock taken. A failure is a fault of
  // the write-back's own and ends the process at once.
  void CheckPhase() const {
    auto expect = [](bool holds, const char* what) {
      if (holds)
        return;
      static const char kWords[] = "splicant: write-back check failed: ";
      platform::WriteStderr(kWords, sizeof kWords - 1);
      platform::WriteStderr(what, std::char_traits<char>::length(what));
      platform::WriteStderr("\n", 1);
      std::abort();
    };
    if (phase_ == Phase::kStarted)
      return;
    const platform::File& file = Handle();
    expect(file.IsOpen(), "the destination is open");
    expect(Fresh() || locked_, "an existing destination is locked");
    expect(!Fresh() || made_.file.IsOpen(), "a fresh destination is made");
    platform::FileFacts facts;
    expect(platform::Examine(file, facts), "the destination can be looked at");
    expect(facts.device == device_, "the destination is still what it was");
    if (phase_ == Phase::kSecured)
      expect(old_size_ == new_size_ && (device_ || facts.size == old_size_),
             "the size measured is the file's");
    if (phase_ >= Phase::kKept && kept_.how != KeptBytes::How::kNothing)
      expect(kept_.start == plan_.dst_pos && kept_.start < kept_.end &&
                 kept_.end <= std::min(plan_.dest_end, old_size_),
             "the kept range lies within the run and the old size");
    if (phase_ >= Phase::kKept && phase_ < Phase::kCommitted && journal_.IsOpen())
      expect(kept_.how != KeptBytes::How::kLeftOut &&
                 (kept_.how == KeptBytes::How::kNothing || kept_.journal != nullptr),
             "the journal holds the kept bytes");
    if (phase_ == Phase::kGrown)
      expect(device_ ? new_size_ == old_size_
                     : new_size_ == std::max(old_size_, plan_.dest_end) &&
                           (!sized_ || facts.size == new_size_),
             "the file has its new size");
    if (phase_ == Phase::kCopying)
      expect(!track_.AnyWritten(), "nothing is written before the copy");
    if (phase_ == Phase::kCommitted && track_.AnyWritten()) {
      expect(plan_.dst_pos <= track_.written_start && track_.written_end <= plan_.dest_end,
             "what was written lies within the run");
      expect(!kept_.Kept() || kept_.how == KeptBytes::How::kNothing ||
                 std::min(track_.written_end, old_size_) <= kept_.end,
             "what was written over lies within the kept range");
    }
  }
#endif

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
      switch (platform::TryLockForWriting(Handle())) {
        case platform::Lock::kTaken:
          locked_ = true;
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

  // Each step checks what it did; only what is so is told, and of the bytes that differ from
  // before only those the copy wrote.
  void Undo() {
    const bool interrupted = platform::Interrupted();
    if (Fresh()) {
      DropFresh(interrupted);
      return;
    }
    bool whole = true;  // everything went back
    // Up to the keeping, nothing was changed.
    if (phase_ > Phase::kKept) {
      const SizeUndone size = UndoSize(interrupted, whole);
      if (phase_ >= Phase::kCopying && track_.AnyWritten())
        PutBackWritten(size, interrupted, whole);
    }
    // The journal goes only once everything went back (and, asked to outlast a power cut, is on
    // the medium); otherwise it stays, for the next run to finish the put-back.
    if (journal_.IsOpen()) {
      if (whole && (!plan_.durable || platform::SyncToDevice(Handle())) &&
          journal_.Remove(plan_.durable)) {
        kept_.journal = nullptr;
      } else {
        whole = false;
        Tell({.event = WriteEvent::kJournalKept,
              .interrupted = interrupted,
              .text = journal_.path()});
      }
    }
    if (whole && interrupted)
      Tell({WriteEvent::kLeftAsItWas, 0, 0, 0, 0, interrupted});
  }

  // See RunNeedsJournal. A run that is to outlast a power cut may still be written atomically
  // instead (PlanAtomic).
  bool NeedsJournal() const {
    return RunNeedsJournal(plan_, old_size_, source_, relation_);
  }

  // A fresh file goes whole. The second handle goes first: a FUSE driver keeps a file whose name
  // is removed while it is still open under a name of its own, and fusefat leaves that behind.
  // Its journal goes once the file is gone; where the file stays, so does the journal, for the
  // next run to remove what this one made of it.
  void DropFresh(bool interrupted) {
    deferred_check_.Close();
    const bool under_name = made_.under_name;
    if (!platform::Discard(made_)) {
      Tell({WriteEvent::kNotRemoved, under_name ? 1 : 0, 0, 0, 0, interrupted});
      if (journal_.IsOpen())
        Tell({.event = WriteEvent::kJournalKept,
              .interrupted = interrupted,
              .text = journal_.path()});
      return;
    }
    // Not removed, a journal without its file is removed by the next run.
    journal_.Remove(plan_.durable);
    if (interrupted)
      Tell({WriteEvent::kNotCreated, 0, 0, 0, 0, interrupted});
  }

  // What undoing the size left, for putting the kept bytes back.
  struct SizeUndone {
    // Where the file ends as far as the undo knows: bytes written past it are gone.
    int64_t end_now;
    // Cut and grown back to its size by another program: the kept bytes go back only below
    // `end_now`, past which the file is theirs.
    bool regrown;
  };

  // The growth cut back, and what another program's cut left of a write under way.
  SizeUndone UndoSize(bool interrupted, bool& whole) {
    const platform::File& file = Handle();
    int64_t size_now = -1;  // unknown where the system cannot tell
    if (device_ || !platform::FileSize(file, size_now))
      size_now = -1;
    // Another program cut the file short meanwhile: nothing is grown back, and the kept bytes go
    // back only below the end it left. Said here unless it is the failure itself.
    const bool cut = size_now >= 0 && size_now < new_size_;
    if (cut) {
      // A write of the copy's that was under way at the cut lands past it all the same, and grows
      // the file again up to that write's end, zeros between. The file is cut back to where the
      // write began, and on to where the hole before it begins where the file system shows holes:
      // the other program's end, or up to a block above it, where the file held data up to there.
      // Where the cut came after that write instead and left the file just as long, this takes
      // at most that write's bytes more.
      if (phase_ >= Phase::kCopying && track_.AnyWritten() && size_now == track_.last_end) {
        const int64_t back = HoleEndingAt(file, track_.last_start);
        if (platform::SetFileSize(file, back)) {
          size_now = back;
        } else {
          Tell({WriteEvent::kNotCutBack, back, 0, 0, size_now, interrupted});
          whole = false;
        }
      }
      cut_left_ = size_now;
    }
    // Cut and grown back to its size, which only the holes showed: `ended_.where` is where the
    // hole the cut left begins. Past it the file is the other program's, grown by it, and the size
    // it has stays; the kept bytes go back only below it.
    const bool regrown = !cut && !device_ && ended_.cause == Cause::kCutShort && size_now >= 0 &&
                         static_cast<uint64_t>(size_now) > ended_.where;
    if (cut && ended_.cause != Cause::kCutShort) {
      Tell({WriteEvent::kCutShort, size_now, 0, 0, size_now, interrupted});
      whole = false;
    }
    // The growth goes first: its space comes back before the kept bytes go back, and the file
    // ends again where shared blocks line up with it. Only while the file still ends where it was
    // left: whatever another writer appended meanwhile stays, and an end another program cut
    // shorter is theirs.
    int64_t end_now = cut ? size_now : old_size_;
    if (device_) {
      end_now = INT64_MAX;
    } else if (regrown) {
      end_now = std::min(old_size_, static_cast<int64_t>(ended_.where));
    } else if (new_size_ > old_size_ && !cut &&
               (size_now != new_size_ || !platform::SetFileSize(file, old_size_))) {
      Tell({WriteEvent::kNotCutBack, old_size_, 0, 0, size_now, interrupted});
      whole = false;
      end_now = INT64_MAX;
    }
    return {end_now, regrown};
  }

  // The kept bytes back over what the copy wrote, or what stays of a run that was not kept told.
  void PutBackWritten(const SizeUndone& size, bool interrupted, bool& whole) {
    const platform::File& file = Handle();
    // The bytes the copy wrote that are still there: the only ones that can differ from before.
    const int64_t written_start = track_.written_start;
    const int64_t written_end = std::min(track_.written_end, size.end_now);
    if (kept_.Kept()) {
      // A block written atomically goes back the same way, while the file still holds all of
      // it: whole or not at all, and on the medium, as the run was written.
      bool refused = false;
      if (atomic_.size > 0 && !size.regrown && size.end_now >= atomic_.start + atomic_.size &&
          platform::WriteAtomically(file, atomic_.start, atomic_.before.get(),
                                    static_cast<size_t>(atomic_.size), refused))
        return;
      int64_t limit = 0;
      int64_t missed = kept_.start;
      // Else byte for byte, and then flushed where the run was to outlast a power cut: no
      // journal holds them meanwhile.
      bool put_back = platform::FileSize(file, limit) &&
                      PutBack(file, kept_, buffer_, size.regrown ? size.end_now : limit, missed) &&
                      (atomic_.size == 0 || platform::SyncToDevice(file));
      // Below `missed` everything went back, and outside the written range nothing had changed.
      const int64_t first = std::max(missed, written_start);
      const int64_t end = std::min(kept_.end, written_end);
      if (!put_back && end > first) {
        Tell({WriteEvent::kNotPutBack, 0, first, end - 1, 0, interrupted});
        whole = false;
      }
    } else if (written_end > written_start) {
      Tell({WriteEvent::kRunWritten, 0, written_start, written_end - 1, 0, interrupted});
      whole = false;
    }
  }

  const SplicePlan& plan_;
  const Source& source_;
  Destination& dest_;
  const Destination::Kind kind_;  // what the destination was when the write-back began
  Watcher* watcher_;
  platform::FreshFile made_;  // a fresh destination, made or filled: its handle, its name to give
  platform::File deferred_check_;
  CopyBuffer buffer_;
  KeptBytes kept_;
  RunJournal journal_;
  // The block a run written atomically lies in (PlanAtomic): where it starts, its size (0 where
  // the run is not written so), what it holds and what it is to hold.
  struct AtomicBlock {
    int64_t start = 0, size = 0;
    CopyBuffer::Block before, after;
  };
  AtomicBlock atomic_;
  CopyTrack track_;
  Phase phase_ = Phase::kStarted;
  Outcome ended_;  // how the steps ended, where one failed
  platform::Relation relation_ =
      platform::Relation::kDistinct;  // of the source and the destination
  bool device_ = false;
  bool locked_ = false;
  bool sized_ = true;  // a fresh file's size was set ahead, or needed no setting
  bool undone_ = false;
  int64_t old_size_ = 0;
  int64_t new_size_ = 0;  // the size the write-back makes it: the old one, or the run's end
  int64_t size_after_ = 0;
  int64_t cut_left_ = -1;  // the size the undo left a file at that another program cut short
};

}  // namespace

int64_t AtomicBlockFor(const SplicePlan& plan, int64_t old_size, const platform::File& dest) {
  if (!plan.durable || plan.length <= 0 || plan.dest_end > old_size)
    return 0;
  const int64_t size = platform::AtomicWriteUnit(dest, plan.dst_pos, plan.dest_end, old_size);
  // Held twice in memory, as it was and as it is to be.
  return size > 0 && size <= kKeptInMemory ? size : 0;
}

bool RunNeedsJournal(const SplicePlan& plan, int64_t old_size, const Source& source,
                     platform::Relation relation) {
  if (plan.length <= 0)
    return false;  // at most a change of the size, which is one step
  if (plan.durable || !platform::WritesWithinAPageWhole())
    return true;
  constexpr int64_t kPage = 4096;
  if (plan.dst_pos / kPage != (plan.dest_end - 1) / kPage || plan.dest_end > old_size)
    return true;
  // One write: the run's bytes in memory, or the source's run all data (a hole in it is
  // written apart).
  if (source.in_memory != nullptr || relation != platform::Relation::kDistinct)
    return false;
  DataRange data = NextDataIn(source.file, plan.src_pos, plan.src_pos + plan.length);
  return data.start != plan.src_pos || data.end != plan.src_pos + plan.length;
}

WriteBackResult WriteBack(const SplicePlan& plan, const Source& source, Destination dest,
                          Watcher* watcher) {
  // The fresh destination could not take the stream's bytes, and nothing of it is left: there is
  // nothing to do and nothing to undo.
  if (dest.kind() == Destination::Kind::kFillFailed)
    return {std::get<Destination::FillFailed>(dest.state).failure};
  Transaction t(plan, source, dest, watcher);
  return t.Run();
}
