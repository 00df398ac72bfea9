// The sign of life of a long copy: one line on a terminal's standard error with the bytes done
// of the total, the percentage, the rate and the time left, updated a few times a second, kept
// through the flush to a device, and erased before the closing message. The same line says so
// while the tool waits for another program's lock. Each line fits the terminal's width as it is
// when the line is shown, one column short of it, so that it never wraps: a row left behind by a
// wrap would never be erased. Standard output never changes for it.
#ifndef SPLICANT_PROGRESS_H_
#define SPLICANT_PROGRESS_H_

#include <cstdint>
#include <string_view>

#include "screen_text.h"
#include "text.h"

// Built in storage of its own: nothing on the copy's path allocates.
using ProgressLine = FixedText<256>;

struct ProgressMeter {
  int64_t total = 0;       // below 0: not known
  double start = 0;        // seconds, on the clock the caller passes in
  double threshold = 1.0;  // nothing is shown before the copy has run this long
  double interval = 0.25;  // between two updates
  double last_shown = 0;
  size_t width = 0;                // of the line last shown, in columns; 0 while none is
  size_t columns = kUsualColumns;  // of the terminal, as last asked
};

// The columns a line of the meter may take on its terminal.
size_t ProgressRoom(const ProgressMeter& meter);

// True when a progress line is due at `now`.
bool ProgressDue(const ProgressMeter& meter, double now);

// The line that shows `done` of the meter's total at `now`, when an update is due; false, with
// `line` empty, when none is.
bool ProgressUpdate(ProgressMeter& meter, int64_t done, double now, ProgressLine& line);

// The line that shows `text` at once in place of whatever is shown (a wait, the flush).
void ProgressNotice(ProgressMeter& meter, std::string_view text, ProgressLine& line);

// The line that erases the one shown, if any; empty when none is.
void ProgressErase(const ProgressMeter& meter, ProgressLine& line);

// "1.50 GiB of 4.00 GiB (37%), 512 MiB/s, 5 s left"; for a total not known (below 0),
// "1.50 GiB read, 512 MiB/s".
void ProgressText(int64_t done, int64_t total, double elapsed, ProgressLine& text);

#endif  // SPLICANT_PROGRESS_H_
