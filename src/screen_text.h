// Text for a terminal's screen: what a person sees of a name, and how much room it takes.
//
// A name or an argument is shown as given, except where it would act on the terminal instead of
// being seen, or make the text read otherwise than it is. Each byte of a control character (C0,
// DEL, and C1 as UTF-8), of a format character that reorders text (U+061C, U+200E and U+200F,
// U+202A to U+202E, U+2066 to U+2069) and each byte that is not part of UTF-8 is shown as a
// backslash and three octal digits ("\033"), or as a backslash and a letter for the seven that
// have one in C ("\a", "\b", "\t", "\n", "\v", "\f", "\r"); a backslash stands for itself.
// The escape takes the columns of its characters.
//
// Widths are a terminal's: a character of the East Asian wide and fullwidth classes takes two
// columns, a combining mark (and any other character of no width) none and goes with the
// character before it, any other one column. Text is only ever cut between such characters, so
// what is shown is UTF-8 wherever the text was.
#ifndef SPLICANT_SCREEN_TEXT_H_
#define SPLICANT_SCREEN_TEXT_H_

#include <cstddef>
#include <span>
#include <string_view>

#include "text.h"

// Where screen text goes: the free room of a FixedText, which takes only whole characters and
// whole escapes, so that a text cut for want of room is still valid UTF-8.
class ScreenSink {
 public:
  template <size_t kCapacity>
  ScreenSink(FixedText<kCapacity>& text)  // NOLINT: any FixedText is a sink
      : bytes_(text.bytes), capacity_(kCapacity), size_(&text.size), overflow_(&text.overflow) {}

  // Appends all of `whole`, or nothing (and notes that something did not fit).
  bool Put(std::string_view whole);
  size_t room() const { return capacity_ - *size_; }
  // The same sink with its last `bytes` kept free.
  ScreenSink Reserving(size_t bytes) const {
    ScreenSink less = *this;
    less.capacity_ = capacity_ - *size_ >= bytes ? capacity_ - bytes : *size_;
    return less;
  }

 private:
  char* bytes_;
  size_t capacity_;
  size_t* size_;
  bool* overflow_;
};

// The columns `text` takes on a terminal, shown as AddForScreen shows it.
size_t ScreenColumns(std::string_view text);

// The longest start of `text` that takes at most `room` columns shown, parting no character.
std::string_view ScreenHead(std::string_view text, size_t room);

// `text` (a name, an argument, as given) as the screen shows it: whole where it takes at most
// `room` columns, else its start and its end with "..." between them, at least one column of
// each; where `room` has no place for that, as much of its start as fits. Returns the columns
// it took.
size_t AddForScreen(std::string_view text, size_t room, ScreenSink out);

// The width a terminal is taken to have where it cannot be told: a terminal's usual width.
inline constexpr size_t kUsualColumns = 80;

// The columns a line may take on a terminal `columns` wide: one short of it, so that the cursor
// never reaches the last column, where some terminals wrap at once; at least one. Every line for
// a person gets its room from here.
size_t ScreenRoom(size_t columns);

// One piece of a message: the tool's own words, or a text given to the tool (a name, an
// argument), which is escaped and may be shortened in its middle but never broken.
struct ScreenPart {
  std::string_view text;
  bool given = false;
};
inline ScreenPart Words(std::string_view text) {
  return {text, false};
}
inline ScreenPart Given(std::string_view text) {
  return {text, true};
}

// A message, each of its rows ended by a line feed, fitted to a terminal `columns` wide
// (ScreenRoom): on one row where its given texts, shortened in their middle, leave each at least
// 16 columns (or all they need); else broken at the blanks of its words onto rows indented by two
// blanks (none below 20 columns), a given text too long for a row shortened to the row. A word
// longer than a row goes on over the next. A character wider than a whole row (a wide one where a
// row holds one column) stands alone on a row of its own, the one place a row may wrap; an
// escape that wide is left out.
void FitForScreen(std::span<const ScreenPart> parts, size_t columns, ScreenSink out);

#endif  // SPLICANT_SCREEN_TEXT_H_
