// The sign of life of a long copy: one line on a terminal's standard error with the bytes done
// of the total, the percentage, the rate and the time left, updated a few times a second and
// erased before the closing message. Standard output never changes for it.
#ifndef SPLICANT_PROGRESS_H_
#define SPLICANT_PROGRESS_H_

#include <cstdint>
#include <optional>
#include <string>

struct ProgressMeter {
  int64_t total = 0;
  double start = 0;        // seconds, on the clock the caller passes in
  double threshold = 1.0;  // nothing is shown before the copy has run this long
  double interval = 0.25;  // between two updates
  double last_shown = 0;
  size_t width = 0;  // of the line last shown; 0 while none is
};

// The text that shows `done` of the meter's total at `now`, when an update is due.
std::optional<std::string> ProgressUpdate(ProgressMeter& meter, int64_t done, double now);

// The text that erases the line shown, if any.
std::string ProgressErase(const ProgressMeter& meter);

// "1.50 GiB of 4.00 GiB (37%), 512 MiB/s, 5 s left"
std::string ProgressText(int64_t done, int64_t total, double elapsed);

#endif  // SPLICANT_PROGRESS_H_
