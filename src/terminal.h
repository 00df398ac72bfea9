// Words for a person at a terminal, on standard error: the write-back's progress line, a wait for
// a lock, the flush to a device, what an interrupt left, and why a file could not be opened, read
// or written. Where standard error is not a terminal nothing is said, and standard output never
// changes for any of it.
#ifndef SPLICANT_TERMINAL_H_
#define SPLICANT_TERMINAL_H_

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "arguments.h"
#include "ending.h"
#include "progress.h"
#include "screen_text.h"
#include "write_event.h"

// Standard error when it is a terminal. Whether it is, is asked only once something is to be said,
// so that a short splice makes no call for it.
struct Terminal {
  int is = -1;  // not asked yet
  bool Present();
  void Write(std::string_view text);
  // The terminal's width as it is now, the one place it is asked; kUsualColumns where it cannot
  // be told.
  size_t Columns();
  // "splicant: " and the message of `parts` on a line of its own, fitted to the terminal's width
  // (FitForScreen): the given texts in them escaped, shortened in the middle where they do not
  // fit.
  void Say(std::span<const ScreenPart> parts);
  void Say(std::initializer_list<ScreenPart> parts);
  // "splicant: TEXT", the tool's own words.
  void Say(std::string_view text);
  // "splicant: NAME: TEXT", the way Unix tools say why.
  void Say(std::string_view name, std::string_view text);
};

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

// Tells a person at a terminal that an interrupt ended the wait for the answer about `dest_file`
// and nothing was changed; on a line of its own after the prompt where `after_prompt` (the prompt
// was shown on the terminal, and the answer not ended).
void SayInterruptedAtTheQuestion(const std::string& dest_file, Terminal& terminal,
                                 bool after_prompt);

// Tells a person at a terminal why a file of `request` could not be opened, read or written;
// nothing for any other ending.
void SayWhy(const CopyRequest& request, Terminal& terminal, const Outcome& outcome);

#endif  // SPLICANT_TERMINAL_H_
