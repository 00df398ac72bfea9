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
      {.length = 8, .source_size = 64, .src_pos = 16, .want = 8},  // inside the source
      {.length = 0, .source_size = 64, .src_pos = 0, .want = 64},  // default: the whole source
      {.length = 0xFFFFFFFF,
       .source_size = 64,
       .src_pos = 0,
       .want = 64},  // longer than the source: the rest of it
      {.length = 0,
       .source_size = 64,
       .src_pos = 16,
       .want = 48},  // default from a later position: the rest of the source
      {.length = 100, .source_size = 64, .src_pos = 60, .want = 4},  // past the end: clipped
      {.length = 8, .source_size = 64, .src_pos = 64, .want = 0},    // at the end: nothing
      {.length = 8, .source_size = 64, .src_pos = 1000, .want = 0},  // beyond the end: nothing
      {.length = 0, .source_size = 64, .src_pos = kMax, .want = 0},  // however far beyond
      {.length = 0, .source_size = 0, .src_pos = 0, .want = 0},      // empty source
      {.length = 0,
       .source_size = int64_t{5} << 30,
       .src_pos = 0,
       .want = int64_t{5} << 30},  // a source beyond 32 bits keeps its size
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
      {.dst_pos = 512, .length = 8, .reachable = true, .end = 520},
      {.dst_pos = kMax - 8, .length = 8, .reachable = true, .end = kMax},
      {.dst_pos = kMax - 7, .length = 8, .reachable = false, .end = kMax},
      {.dst_pos = kMax, .length = 0, .reachable = true, .end = kMax},
      {.dst_pos = kMax, .length = 1, .reachable = false, .end = kMax},
  };
  for (const Case& c : cases) {
    CopyRequest request{"s", 0, "d", c.dst_pos, c.length};
    SplicePlan plan = PlanSplice(request, request.src_pos, c.length);
    EXPECT_EQ(plan.dest_end_reachable, c.reachable) << c.dst_pos << " + " << c.length;
    EXPECT_EQ(plan.dest_end, c.end) << c.dst_pos << " + " << c.length;
  }
}

}  // namespace
