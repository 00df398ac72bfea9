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

bool Continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The longest start of `text` that takes at most `room` columns, never parting a character.
std::string_view Head(std::string_view text, size_t room) {
  size_t columns = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!Continuation(text[i]) && columns++ == room)
      return text.substr(0, i);
  }
  return text;
}

// The longest end of `text` that takes at most `room` columns, never parting a character.
std::string_view Tail(std::string_view text, size_t room) {
  if (room == 0)
    return {};
  size_t columns = 0;
  for (size_t i = text.size(); i > 0; --i) {
    if (!Continuation(text[i - 1]) && ++columns == room)
      return text.substr(i - 1);
  }
  return text;
}

// The most of `text` that fits `room` columns: all of it, else its parts (", " between them) up
// to the last that fits, else its start.
std::string_view Fit(std::string_view text, size_t room) {
  if (Columns(text) <= room)
    return text;
  std::string_view head = Head(text, room);
  size_t comma = head.rfind(", ");
  // Cut before a part that does not fit whole, where a part does fit.
  if (comma != std::string_view::npos && !(head.size() < text.size() && text[head.size()] == ','))
    return head.substr(0, comma);
  return head;
}

}  // namespace

// One short of the terminal's, so that the cursor never reaches the last column, where some
// terminals wrap at once.
size_t ProgressRoom(const ProgressMeter& meter) {
  constexpr size_t kLongest = (ProgressLine::capacity - 2) / 2;  // the blanks need room too
  size_t room = meter.columns > 1 ? meter.columns - 1 : 1;
  return room < kLongest ? room : kLongest;
}

namespace {

// Replaces what the meter shows by `text`, blanking what a longer line before left standing. A
// line shown before a terminal narrowed is blanked to its new width, the last column too: at
// worst a terminal that wraps at once then shows a blank row.
void Show(ProgressMeter& meter, std::string_view text, ProgressLine& line) {
  text = Fit(text, ProgressRoom(meter));
  size_t width = Columns(text);
  size_t blank = meter.width < meter.columns ? meter.width : meter.columns;
  line.Clear();
  line.Add("\r");
  line.Add(text);
  for (size_t i = width; i < blank && line.room() > 0; ++i)
    line.Add(" ");
  meter.width = width;
}

}  // namespace

size_t Columns(std::string_view text) {
  size_t columns = 0;
  for (char c : text)
    columns += Continuation(c) ? 0u : 1u;
  return columns;
}

void ShortenMiddle(std::string_view name, size_t room, ProgressLine& out) {
  if (Columns(name) <= room) {
    out.Add(name);
    return;
  }
  constexpr std::string_view kGap = "...";
  if (room < kGap.size() + 2) {  // no room for a start and an end around the gap
    out.Add(Head(name, room));
    return;
  }
  size_t kept = room - kGap.size();
  out.Add(Head(name, kept - kept / 2));  // the start, where the two differ by one
  out.Add(kGap);
  out.Add(Tail(name, kept / 2));
}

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
