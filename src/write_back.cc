#include "write_back.h"

#include <algorithm>

WriteBackOutcome WriteBack(const SplicePlan& plan, const std::string& dest_file,
                           const platform::File& source, platform::File& dest) {
  WriteBackOutcome outcome;
  if (!plan.dest_end_reachable)
    return outcome;
  bool fresh = !plan.dest_exists;
  if (fresh) {
    dest = platform::CreateNew(dest_file);
    if (!dest.IsOpen())
      return outcome;
  }

  // Grow first, then write the run: a failure part-way can then be undone by cutting the file
  // back to the size it had, and a full disk is met before any old byte is touched where the
  // file system allocates at the growth. The size is asked again rather than taken from the
  // opening, since the undo must restore what the file holds now, after the wait for the answer.
  int64_t old_size = 0;
  CopyResult result = CopyResult::kDone;
  if (!fresh && !platform::FileSize(dest, old_size))
    result = CopyResult::kWriteFailed;
  int64_t new_size = std::max(old_size, plan.dest_end);
  bool grown = false;
  if (result == CopyResult::kDone && new_size > old_size) {
    if (platform::SetFileSize(dest, new_size)) {
      grown = true;
    } else {
      result = CopyResult::kWriteFailed;
    }
  }
  if (result == CopyResult::kDone)
    result = CopyRun(source, plan.src_pos, dest, plan.dst_pos, plan.length);
  // Some file systems (NFS, FUSE, CIFS) report a failed write only when the file is closed. Hear
  // about it while the file is still held, so that the growth can still be undone.
  if (result == CopyResult::kDone && !platform::CheckDeferredWrites(dest))
    result = CopyResult::kWriteFailed;
  if (result != CopyResult::kDone && !fresh && grown)
    platform::SetFileSize(dest, old_size);
  bool closed = dest.Close();
  if (result == CopyResult::kDone && !closed)
    result = CopyResult::kWriteFailed;
  if (result != CopyResult::kDone) {
    if (fresh)
      platform::RemoveFile(dest_file);
    return {result, 0};
  }
  return {CopyResult::kDone, new_size};
}
