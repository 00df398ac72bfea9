#include "progress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

std::string Text(int64_t done, int64_t total, double elapsed) {
  ProgressLine text;
  ProgressText(done, total, elapsed, text);
  return std::string(text.view());
}

TEST(ProgressText, ShowsDoneOfTotalPercentRateAndTimeLeft) {
  struct Case {
    int64_t done, total;
    double elapsed;
    std::string want;
  };
  const Case cases[] = {
      {.done = kGiB,
       .total = 4 * kGiB,
       .elapsed = 2.0,
       .want = "1.00 GiB of 4.00 GiB (25%), 512.00 MiB/s, 6 s left"},
      {.done = 3 * kGiB / 2,
       .total = 4 * kGiB,
       .elapsed = 1.5,
       .want = "1.50 GiB of 4.00 GiB (37%), 1.00 GiB/s, 3 s left"},
      {.done = kGiB,
       .total = 201 * kGiB,
       .elapsed = 1.0,
       .want = "1.00 GiB of 201.00 GiB (0%), 1.00 GiB/s, 3:20 left"},
      {.done = 0,
       .total = 4 * kGiB,
       .elapsed = 1.0,
       .want = "0 B of 4.00 GiB (0%)"},  // no rate yet
      {.done = 512,
       .total = 512,
       .elapsed = 1.0,
       .want = "512 B of 512 B (100%), 512 B/s, 0 s left"},
      {.done = kGiB,
       .total = -1,
       .elapsed = 2.0,
       .want = "1.00 GiB read, 512.00 MiB/s"},  // a stream read to its end
      {.done = 0, .total = -1, .elapsed = 1.0, .want = "0 B read"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Text(c.done, c.total, c.elapsed), c.want);
}

TEST(ProgressUpdate, WaitsForTheThresholdThenUpdatesAtIntervals) {
  ProgressMeter meter;
  meter.total = 4 * kGiB;
  meter.start = 100.0;
  meter.threshold = 1.0;
  meter.interval = 0.25;
  ProgressLine line;
  EXPECT_FALSE(ProgressUpdate(meter, kGiB / 4, 100.5, line));  // a short copy shows nothing
  ProgressErase(meter, line);
  EXPECT_EQ(line.view(), "");
  ASSERT_TRUE(ProgressUpdate(meter, kGiB, 101.0, line));
  EXPECT_EQ(line.view().front(), '\r');
  EXPECT_FALSE(ProgressUpdate(meter, kGiB + 1, 101.1, line));  // too soon after the last
  EXPECT_TRUE(ProgressUpdate(meter, 2 * kGiB, 101.3, line));
}

TEST(ProgressUpdate, AShorterLineBlanksWhatTheLongerOneLeftAndEraseClearsIt) {
  ProgressMeter meter;
  meter.total = 4 * kGiB;
  meter.threshold = 0;
  ProgressLine line;
  ASSERT_TRUE(ProgressUpdate(meter, kGiB, 100.0, line));  // rate and time left shown
  std::string longer(line.view());
  ASSERT_TRUE(ProgressUpdate(meter, 0, 200.0, line));  // no rate: a shorter text
  EXPECT_EQ(line.size, longer.size());
  EXPECT_EQ(line.view().back(), ' ');
  std::string want(Text(0, 4 * kGiB, 200.0).size() + 2, ' ');
  want.front() = '\r';
  want.back() = '\r';
  ProgressErase(meter, line);
  EXPECT_EQ(line.view(), want);
}

TEST(ProgressNotice, ShowsAtOnceOverTheProgressAndIsErasedLikeIt) {
  ProgressMeter meter;
  meter.total = 4 * kGiB;
  meter.threshold = 0;
  ProgressLine line;
  ASSERT_TRUE(ProgressUpdate(meter, kGiB, 100.0, line));
  size_t shown = line.size;
  ProgressNotice(meter, "flushing", line);
  EXPECT_EQ(line.view().substr(0, 9), "\rflushing");
  EXPECT_EQ(line.size, shown) << "what the progress left is blanked";
  ProgressErase(meter, line);
  EXPECT_EQ(line.view(), "\r        \r");

  // A notice longer than the line holds is cut, never written past it.
  ProgressMeter fresh;
  ProgressNotice(fresh, std::string(1000, 'n'), line);
  EXPECT_LE(line.size, ProgressLine::capacity);
  EXPECT_FALSE(line.overflow);
}

// Every line fits one column short of the terminal, so that none ever wraps: the text is cut
// after its last part that fits (a name in it is shortened in its middle: screen_text_test).
TEST(ProgressWidth, LinesFitTheTerminal) {
  struct Case {
    size_t columns;
    std::string want;  // after the carriage return
  };
  const Case cases[] = {
      {.columns = 80, .want = "1.00 GiB of 4.00 GiB (25%), 512.00 MiB/s, 6 s left"},
      {.columns = 51, .want = "1.00 GiB of 4.00 GiB (25%), 512.00 MiB/s, 6 s left"},
      {.columns = 50, .want = "1.00 GiB of 4.00 GiB (25%), 512.00 MiB/s"},
      {.columns = 30, .want = "1.00 GiB of 4.00 GiB (25%)"},
      {.columns = 20, .want = "1.00 GiB of 4.00 Gi"},  // cut where no part fits whole
      {.columns = 1, .want = "1"},
  };
  for (const Case& c : cases) {
    ProgressMeter meter;
    meter.total = 4 * kGiB;
    meter.threshold = 0;
    meter.start = 98.0;
    meter.columns = c.columns;
    ProgressLine line;
    ASSERT_TRUE(ProgressUpdate(meter, kGiB, 100.0, line));
    EXPECT_EQ(line.view(), "\r" + c.want) << c.columns;
    EXPECT_EQ(meter.width, c.want.size());
  }
}

// A terminal narrowed under a line is blanked to its new width; the erase fits it too.
TEST(ProgressWidth, ANarrowedTerminalIsBlankedToItsNewWidth) {
  ProgressMeter meter;
  meter.total = 4 * kGiB;
  meter.threshold = 0;
  meter.start = 98.0;
  ProgressLine line;
  ASSERT_TRUE(ProgressUpdate(meter, kGiB, 100.0, line));
  meter.columns = 30;
  ASSERT_TRUE(ProgressUpdate(meter, kGiB, 101.0, line));
  EXPECT_EQ(line.view(), "\r1.00 GiB of 4.00 GiB (25%)    ");
  meter.columns = 10;
  ProgressErase(meter, line);
  EXPECT_EQ(line.view(), "\r          \r");
}

}  // namespace
