#include "progress.h"

#include <cinttypes>
#include <cstdio>

#include "screen_text.h"

namespace {

void AddSize(ProgressLine& text, double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 6) {
    bytes /= 1024;
    ++unit;
  }
  char digits[32];
  int n = snprintf(digits, sizeof digits, unit == 0 ? "%.0f %s" : "%.2f %s", bytes, kUnits[unit]);
  if (n > 0)
    text.Add({digits, static_cast<size_t>(n) < sizeof digits ? static_cast<size_t>(n) : 0});
}

// The most of `text` that fits `room` columns: all of it, else its parts (", " between them) up
// to the last that fits, else its start.
std::string_view Fit(std::string_view text, size_t room) {
  if (ScreenColumns(text) <= room)
    return text;
  std::string_view head = ScreenHead(text, room);
  size_t comma = head.rfind(", ");
  // Cut before a part that does not fit whole, where a part does fit.
  if (comma != std::string_view::npos && !(head.size() < text.size() && text[head.size()] == ','))
    return head.substr(0, comma);
  return head;
}

}  // namespace

// A row's room, as every line for a person has; and no more than the line's fixed storage holds
// with the blanks that erase a longer line before it, the one cap on a line's width.
size_t ProgressRoom(const ProgressMeter& meter) {
  constexpr size_t kLongest = (ProgressLine::capacity - 2) / 2;  // the blanks need room too
  size_t room = ScreenRoom(meter.columns);
  return room < kLongest ? room : kLongest;
}

namespace {

// Replaces what the meter shows by `text`, blanking what a longer line before left standing. A
// line shown before a terminal narrowed is blanked to its new width, the last column too: at
// worst a terminal that wraps at once then shows a blank row.
void Show(ProgressMeter& meter, std::string_view text, ProgressLine& line) {
  text = Fit(text, ProgressRoom(meter));
  size_t blank = meter.width < meter.columns ? meter.width : meter.columns;
  line.Clear();
  line.Add("\r");
  // Whole characters only, should the line's storage end first.
  size_t width = AddForScreen(text, ScreenColumns(text), line);
  for (size_t i = width; i < blank && line.room() > 0; ++i)
    line.Add(" ");
  meter.width = width;
}

}  // namespace

bool ProgressDue(const ProgressMeter& meter, double now) {
  if (now - meter.start < meter.threshold)
    return false;
  return meter.width == 0 || now - meter.last_shown >= meter.interval;
}

void ProgressText(int64_t done, int64_t total, double elapsed, ProgressLine& text) {
  if (total < 0) {
    text.Clear();
    AddSize(text, static_cast<double>(done));
    text.Add(" read");
    if (elapsed > 0 && done > 0) {
      text.Add(", ");
      AddSize(text, static_cast<double>(done) / elapsed);
      text.Add("/s");
    }
    return;
  }
  int percent =
      total > 0 ? static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total))
                : 100;
  text.Clear();
  AddSize(text, static_cast<double>(done));
  text.Add(" of ");
  AddSize(text, static_cast<double>(total));
  text.Add(" (");
  text.AddDecimal(percent);
  text.Add("%)");
  if (elapsed > 0 && done > 0) {
    double rate = static_cast<double>(done) / elapsed;
    text.Add(", ");
    AddSize(text, rate);
    text.Add("/s");
    double left = static_cast<double>(total - done) / rate;
    char eta[48];
    int n;
    if (left < 60) {
      n = snprintf(eta, sizeof eta, ", %d s left", static_cast<int>(left + 0.5));
    } else {
      int64_t seconds = static_cast<int64_t>(left + 0.5);
      n = snprintf(eta, sizeof eta, ", %" PRId64 ":%02d left", seconds / 60,
                   static_cast<int>(seconds % 60));
    }
    if (n > 0 && static_cast<size_t>(n) < sizeof eta)
      text.Add({eta, static_cast<size_t>(n)});
  }
}

bool ProgressUpdate(ProgressMeter& meter, int64_t done, double now, ProgressLine& line) {
  line.Clear();
  if (!ProgressDue(meter, now))
    return false;
  ProgressLine text;
  ProgressText(done, meter.total, now - meter.start, text);
  Show(meter, text.view(), line);
  meter.last_shown = now;
  return true;
}

void ProgressNotice(ProgressMeter& meter, std::string_view text, ProgressLine& line) {
  Show(meter, text, line);
}

void ProgressErase(const ProgressMeter& meter, ProgressLine& line) {
  line.Clear();
  if (meter.width == 0)
    return;
  size_t blank = meter.width < meter.columns ? meter.width : meter.columns;
  line.Add("\r");
  for (size_t i = 0; i < blank && line.room() > 1; ++i)
    line.Add(" ");
  line.Add("\r");
}
