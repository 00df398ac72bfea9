#include "progress.h"

#include <cinttypes>
#include <cstdio>

namespace {

std::string Size(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 6) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.2f %s", bytes, kUnits[unit]);
  return text;
}

}  // namespace

std::string ProgressText(int64_t done, int64_t total, double elapsed) {
  int percent =
      total > 0 ? static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total))
                : 100;
  std::string text = Size(static_cast<double>(done));
  text += " of ";
  text += Size(static_cast<double>(total));
  text += " (";
  text += std::to_string(percent);
  text += "%)";
  if (elapsed > 0 && done > 0) {
    double rate = static_cast<double>(done) / elapsed;
    text += ", ";
    text += Size(rate);
    text += "/s";
    double left = static_cast<double>(total - done) / rate;
    char eta[32];
    if (left < 60) {
      snprintf(eta, sizeof eta, ", %d s left", static_cast<int>(left + 0.5));
    } else {
      int64_t seconds = static_cast<int64_t>(left + 0.5);
      snprintf(eta, sizeof eta, ", %" PRId64 ":%02d left", seconds / 60,
               static_cast<int>(seconds % 60));
    }
    text += eta;
  }
  return text;
}

std::optional<std::string> ProgressUpdate(ProgressMeter& meter, int64_t done, double now) {
  double elapsed = now - meter.start;
  if (elapsed < meter.threshold)
    return std::nullopt;
  if (meter.width > 0 && now - meter.last_shown < meter.interval)
    return std::nullopt;
  std::string text = ProgressText(done, meter.total, elapsed);
  std::string line(1, '\r');
  line += text;
  // Blanks over what a longer line before left standing.
  if (text.size() < meter.width)
    line.append(meter.width - text.size(), ' ');
  meter.width = text.size();
  meter.last_shown = now;
  return line;
}

std::string ProgressErase(const ProgressMeter& meter) {
  if (meter.width == 0)
    return {};
  std::string erase(meter.width + 2, ' ');
  erase.front() = '\r';
  erase.back() = '\r';
  return erase;
}
