/*
 * Turns a request and the measured sizes into a plan, clamping the length first because the
 * destination's end and the device check depend on it.
 */
#include "plan.h"

#include <algorithm>
#include <limits>

SplicePlan PlanSplice(const CopyRequest& request, int64_t source_start, int64_t source_size,
                      int64_t device_size) {
  SplicePlan plan;
  plan.src_pos = source_start;
  plan.dst_pos = request.dst_pos;

  int64_t length = request.length == 0 ? source_size : request.length;
  // With 100 source bytes, a start of 90 and length 0, 10 are available and copied.
  int64_t available = source_start < source_size ? source_size - source_start : 0;
  plan.length = std::min(length, available);

  // Both terms are at least 0, so the sum can only overflow upwards.
  plan.dest_end_reachable = plan.dst_pos <= std::numeric_limits<int64_t>::max() - plan.length;
  plan.dest_end =
      plan.dest_end_reachable ? plan.dst_pos + plan.length : std::numeric_limits<int64_t>::max();
  plan.fits_device = device_size < 0 || plan.dest_end <= device_size;
  return plan;
}
