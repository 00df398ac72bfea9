#include "progress.h"

#include <cinttypes>
#include <cstdio>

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

// Replaces what the meter shows by `text`, blanking what a longer line before left standing.
void Show(ProgressMeter& meter, std::string_view text, ProgressLine& line) {
  line.Clear();
  line.Add("\r");
  line.Add(text);
  for (size_t i = text.size(); i < meter.width && line.room() > 0; ++i)
    line.Add(" ");
  meter.width = text.size();
}

}  // namespace

void ProgressText(int64_t done, int64_t total, double elapsed, ProgressLine& text) {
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
  double elapsed = now - meter.start;
  if (elapsed < meter.threshold)
    return false;
  if (meter.width > 0 && now - meter.last_shown < meter.interval)
    return false;
  ProgressLine text;
  ProgressText(done, meter.total, elapsed, text);
  Show(meter, text.view(), line);
  meter.last_shown = now;
  return true;
}

void ProgressNotice(ProgressMeter& meter, std::string_view text, ProgressLine& line) {
  // Room for the carriage return and the blanks is kept; a longer text is cut.
  constexpr size_t kLongest = (ProgressLine::capacity - 2) / 2;
  if (text.size() > kLongest)
    text = text.substr(0, kLongest);
  Show(meter, text, line);
}

void ProgressErase(const ProgressMeter& meter, ProgressLine& line) {
  line.Clear();
  if (meter.width == 0)
    return;
  line.Add("\r");
  for (size_t i = 0; i < meter.width && line.room() > 1; ++i)
    line.Add(" ");
  line.Add("\r");
}
