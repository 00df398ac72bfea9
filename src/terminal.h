// Words for a person at a terminal, on standard error: the terminal itself (whether there is
// one, its width, a line said on it), why a file could not be opened, read or written, and an
// interrupt at the question. Where standard error is not a terminal nothing is said, and standard
// output never changes for any of it.
#ifndef SPLICANT_TERMINAL_H_
#define SPLICANT_TERMINAL_H_

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "arguments.h"
#include "ending.h"
#include "screen_text.h"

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

// Tells a person at a terminal that an interrupt ended the wait for the answer about `dest_name`
// and nothing was changed; on a line of its own after the prompt where `after_prompt` (the prompt
// was shown on the terminal, and the answer not ended).
void SayInterruptedAtTheQuestion(const std::string& dest_name, Terminal& terminal,
                                 bool after_prompt);

// Tells a person at a terminal why a file of `request` could not be opened, read or written;
// nothing for any other ending.
void SayWhy(const CopyRequest& request, Terminal& terminal, const Outcome& outcome);

#endif  // SPLICANT_TERMINAL_H_
