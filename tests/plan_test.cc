#include "plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(PlanSplice, LengthDefaultsToTheSourceAndIsClippedToWhatItHolds) {
  struct Case {
    int64_t length, source_size, src_pos, want;
  };
  const Case cases[] = {
      {8, 64, 16, 8},           // inside the source
      {0, 64, 0, 64},           // default: the whole source
      {0xFFFFFFFF, 64, 0, 64},  // longer than the source: the rest of it
      {0, 64, 16, 48},          // default from a later position: the rest of the source
      {100, 64, 60, 4},         // past the end: clipped
      {8, 64, 64, 0},           // at the end: nothing
      {8, 64, 1000, 0},         // beyond the end: nothing
      {0, 64, kMax, 0},         // however far beyond
      {0, 0, 0, 0},             // empty source
      {0, int64_t{5} << 30, 0, int64_t{5} << 30},  // a source beyond 32 bits keeps its size
  };
  for (const Case& c : cases) {
    CopyRequest request{"s", c.src_pos, "d", 0, c.length};
    EXPECT_EQ(PlanSplice(request, request.src_pos, c.source_size).length, c.want)
        << c.length << " " << c.source_size << " " << c.src_pos;
  }
}

TEST(PlanSplice, DestinationEndIsReachableOnlyWhereAnOffsetCanBe) {
  struct Case {
    int64_t dst_pos, length;
    bool reachable;
    int64_t end;
  };
  const Case cases[] = {
      {512, 8, true, 520},   {kMax - 8, 8, true, kMax}, {kMax - 7, 8, false, kMax},
      {kMax, 0, true, kMax}, {kMax, 1, false, kMax},
  };
  for (const Case& c : cases) {
    CopyRequest request{"s", 0, "d", c.dst_pos, c.length};
    SplicePlan plan = PlanSplice(request, request.src_pos, c.length);
    EXPECT_EQ(plan.dest_end_reachable, c.reachable) << c.dst_pos << " + " << c.length;
    EXPECT_EQ(plan.dest_end, c.end) << c.dst_pos << " + " << c.length;
  }
}

}  // namespace
