#include "write_back.h"

#include <algorithm>

namespace {

// Opens a fresh destination, locks an existing one and checks it is still the one confirmed. A
// fresh destination (`fresh`) is written where nobody sees it half-written and named once it is
// complete.
CopyResult Prepare(const SplicePlan& plan, const std::string& dest_file,
                   const platform::File& source, platform::File& dest, platform::FreshFile& fresh) {
  if (!plan.dest_exists) {
    fresh = platform::CreateFresh(dest_file);
    if (!fresh.file.IsOpen())
      return CopyResult::kWriteFailed;
    // Refused, the copy is still right: its holes are then written as zeros.
    platform::MarkSparseLike(source, fresh.file);
    return CopyResult::kDone;
  }
  // Another splice into the same file waits for this one, and this one for it, instead of
  // undoing each other's growth.
  if (!platform::LockForWriting(dest))
    return CopyResult::kWriteFailed;
  // The file shown and confirmed must still be the one the name leads to: a name that was
  // renamed, replaced or removed meanwhile is not patched behind the user's back.
  if (plan.dest_exists && !platform::NameLeadsTo(dest_file, dest))
    return CopyResult::kWriteFailed;
  return CopyResult::kDone;
}

}  // namespace

WriteBackOutcome WriteBack(const SplicePlan& plan, const std::string& dest_file,
                           const platform::File& source, platform::File& existing,
                           CopyProgress* progress) {
  if (!plan.dest_end_reachable)
    return {};
  // From the first change on, an interrupt stops the copy and lets the undo below run first.
  platform::CatchInterrupts();
  platform::FreshFile fresh;
  platform::File& dest = plan.dest_exists ? existing : fresh.file;
  CopyResult result = Prepare(plan, dest_file, source, existing, fresh);

  // Grow first, then write the run: a failure part-way can then be undone by cutting the file
  // back to the size it had, and a full disk is met before any old byte is touched where the
  // file system allocates at the growth. The size is asked now, not taken from the opening: the
  // file may have shrunk or grown while the question was open, and the undo must restore what it
  // holds now. A device has the size it has.
  int64_t old_size = 0;
  int64_t new_size = 0;
  bool grown = false;
  bool device = false;
  if (result == CopyResult::kDone && !platform::FileSize(dest, old_size))
    result = CopyResult::kWriteFailed;
  if (result == CopyResult::kDone) {
    device = platform::IsDevice(dest);
    new_size = std::max(old_size, plan.dest_end);
    if (!device && new_size > old_size) {
      if (platform::SetFileSize(dest, new_size)) {
        grown = true;
      } else {
        result = CopyResult::kWriteFailed;
      }
    }
  }
  if (result == CopyResult::kDone)
    result = CopyRun(source, plan.src_pos, dest, plan.dst_pos, plan.length, progress);
  // A device may hold the data back and fail to write it later, long after a report of success.
  if (result == CopyResult::kDone && device && !platform::FlushToDevice(dest))
    result = CopyResult::kWriteFailed;
  // Some file systems (NFS, FUSE, CIFS) report a failed write only when the file is closed. Hear
  // about it while the file is still held, so that the growth can still be undone.
  if (result == CopyResult::kDone && !platform::CheckDeferredWrites(dest))
    result = CopyResult::kWriteFailed;
  if (result == CopyResult::kDone && platform::Interrupted())
    result = CopyResult::kInterrupted;
  if (result == CopyResult::kDone && !plan.dest_exists && !platform::Publish(fresh))
    result = CopyResult::kWriteFailed;

  if (result != CopyResult::kDone) {
    // Only the growth made here is undone, and only while the file still ends where it was left:
    // whatever another writer appended meanwhile stays.
    int64_t size_now = 0;
    if (grown && platform::FileSize(dest, size_now) && size_now == new_size)
      platform::SetFileSize(dest, old_size);
    if (!plan.dest_exists)
      platform::Discard(fresh);
  }
  bool closed = dest.Close();
  if (result == CopyResult::kDone && !closed)
    result = CopyResult::kWriteFailed;
  if (result != CopyResult::kDone)
    return {result, 0};
  return {CopyResult::kDone, new_size};
}
