// What a person at a terminal sees of a splice as it goes, on standard error; nothing where that
// is not a terminal.
#ifndef SPLICANT_DISPLAY_H_
#define SPLICANT_DISPLAY_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "progress.h"
#include "terminal.h"
#include "write_event.h"

// The write-back as a person at a terminal sees it: the progress line, a wait for a lock, the
// flush to a device, and what became of the destination after an interrupt; and before it, the
// reading of a stream source. Its line is erased when it goes.
struct Display {
  // Progress on `to` towards `total` bytes (-1 where unknown), counted from now, on lines that
  // name `shown_name`.
  Display(Terminal& to, const std::string& shown_name, int64_t total);
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  Terminal& terminal;
  const std::string& name;  // of the file the lines are about: the source while a stream is read
  ProgressMeter meter;
  ProgressLine line;
  Watcher watcher;  // tells this display; for the stage it shows

  // The watcher for the stage, where there is a terminal to show what it is told; none without
  // one, as everything a display shows is for a terminal.
  Watcher* Watching() { return terminal.Present() ? &watcher : nullptr; }

  void Show();
  void Measure();  // asks the terminal's width
  void Erase();
  void Notice(std::string_view text);
  void Progress(int64_t done);  // when a line is due
};

// What taking a stream and the write-back tell, shown on the Display that `context` points to (a
// Watcher's callback).
void OnWriteEvent(void* context, const WriteNotice& notice);

#endif  // SPLICANT_DISPLAY_H_
