#include "progress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

TEST(ProgressText, ShowsDoneOfTotalPercentRateAndTimeLeft) {
  struct Case {
    int64_t done, total;
    double elapsed;
    std::string want;
  };
  const Case cases[] = {
      {kGiB, 4 * kGiB, 2.0, "1.00 GiB of 4.00 GiB (25%), 512.00 MiB/s, 6 s left"},
      {3 * kGiB / 2, 4 * kGiB, 1.5, "1.50 GiB of 4.00 GiB (37%), 1.00 GiB/s, 3 s left"},
      {kGiB, 201 * kGiB, 1.0, "1.00 GiB of 201.00 GiB (0%), 1.00 GiB/s, 3:20 left"},
      {0, 4 * kGiB, 1.0, "0 B of 4.00 GiB (0%)"},  // no rate yet
      {512, 512, 1.0, "512 B of 512 B (100%), 512 B/s, 0 s left"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ProgressText(c.done, c.total, c.elapsed), c.want);
}

TEST(ProgressUpdate, WaitsForTheThresholdThenUpdatesAtIntervals) {
  ProgressMeter meter;
  meter.total = 4 * kGiB;
  meter.start = 100.0;
  meter.threshold = 1.0;
  meter.interval = 0.25;
  EXPECT_FALSE(ProgressUpdate(meter, kGiB / 4, 100.5));  // a short copy shows nothing
  EXPECT_EQ(ProgressErase(meter), "");
  auto first = ProgressUpdate(meter, kGiB, 101.0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->front(), '\r');
  EXPECT_FALSE(ProgressUpdate(meter, kGiB + 1, 101.1));  // too soon after the last
  EXPECT_TRUE(ProgressUpdate(meter, 2 * kGiB, 101.3));
}

TEST(ProgressUpdate, AShorterLineBlanksWhatTheLongerOneLeftAndEraseClearsIt) {
  ProgressMeter meter;
  meter.total = 4 * kGiB;
  meter.threshold = 0;
  auto longer = ProgressUpdate(meter, kGiB, 100.0);  // rate and time left shown
  ASSERT_TRUE(longer);
  auto shorter = ProgressUpdate(meter, 0, 200.0);  // no rate: a shorter text
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->size(), longer->size());
  EXPECT_EQ(shorter->back(), ' ');
  std::string blanks(ProgressText(0, 4 * kGiB, 200.0).size(), ' ');
  std::string want = "\r";
  want += blanks;
  want += '\r';
  EXPECT_EQ(ProgressErase(meter), want);
}

}  // namespace
