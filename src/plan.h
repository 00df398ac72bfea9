// What one splice will do, worked out once from the request and the files as they were found,
// before anything is asked or written. The confirmation shows it; the write-back carries it out.
#ifndef SPLICANT_PLAN_H_
#define SPLICANT_PLAN_H_

#include <cstdint>

#include "arguments.h"

struct SplicePlan {
  int64_t src_pos = 0;
  int64_t dst_pos = 0;
  // The bytes to copy: the whole source for a length of 0, and never past the source's
  // end, so a src_pos at or past it copies nothing.
  int64_t length = 0;
  // dst_pos + length: the destination is at least this long afterwards. Unreachable when the sum
  // does not fit a file offset; the write-back then fails before touching anything.
  int64_t dest_end = 0;
  bool dest_end_reachable = true;
  // False when the destination is a device too small for the run; nothing is then asked or
  // written.
  bool fits_device = true;
  // Asked for by SPLICANT_DURABLE=1: the run is to outlast a power cut, not only a kill; the
  // journal, the file and their directory are flushed at each step that needs it.
  bool durable = false;
  // A person at a terminal was told before the question that no journal can stand beside the
  // destination: the write-back, finding it so, does not say it again.
  bool no_journal_told = false;
};

// `source_start` is where the run starts in the source (Source::start): the request's src_pos, or
// 0 in a stream's run taken, which is `source_size` bytes long. `device_size` is the
// destination's size where it is a device that has one, else -1.
SplicePlan PlanSplice(const CopyRequest& request, int64_t source_start, int64_t source_size,
                      int64_t device_size = -1);

#endif  // SPLICANT_PLAN_H_
