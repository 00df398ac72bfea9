#include "surprises.h"

#include "screen_text.h"
#include "text.h"

namespace {

// The value as it would be written on the command line, and in decimal too where that differs.
template <size_t kCapacity>
void AddNumber(FixedText<kCapacity>& text, int64_t value) {
  text.AddHex(static_cast<uint64_t>(value), 1);
  if (value >= 10) {
    text.Add(" (");
    text.AddDecimal(value);
    text.Add(" in decimal)");
  }
}

// A length read as 0, however it is written, is no length: it copies the rest of the source, which
// is said too.
void TellSurprise(std::string_view name, std::string_view number, const ReadNumber& read,
                  Terminal& terminal, bool is_length = false) {
  constexpr std::string_view kRest = "copies the rest of the source";
  bool no_length = is_length && read.value == 0;
  if (read.how == NumberReading::kWhole && !no_length)
    return;
  FixedText<64> value;
  // The number as typed is the user's text, which may hold anything.
  ScreenPart parts[10] = {Words(name), Words(" "), Given(number)};
  size_t count = 3;
  if (read.how == NumberReading::kWhole) {
    parts[count++] = Words(" ");
    parts[count++] = Words(kRest);
    terminal.Say({parts, count});
    return;
  }
  value.Add(" is read as ");
  AddNumber(value, read.value);
  parts[count++] = Words(value.view());
  switch (read.how) {
    case NumberReading::kWhole:
      return;
    case NumberReading::kPrefixed:
      parts[count++] = Words(": numbers are hexadecimal, written without ");
      parts[count++] = Given(number.substr(0, 2));
      break;
    case NumberReading::kSigned:
      parts[count++] = Words(": numbers have no sign");
      break;
    case NumberReading::kStopped:
      parts[count++] = Words(": a number is hexadecimal digits only, and what follows them (");
      parts[count++] = Given(number.substr(read.stop));
      parts[count++] = Words(") is left out");
      break;
    case NumberReading::kTooLarge:
      parts[count++] = Words(": numbers stop at 7FFFFFFFFFFFFFFF, 16 hexadecimal digits");
      break;
  }
  if (no_length) {
    parts[count++] = Words("; a length of 0 ");
    parts[count++] = Words(kRest);
  }
  terminal.Say({parts, count});
}

}  // namespace

void TellSurprises(const ArgumentTexts& texts, const ArgumentNumbers& numbers, Terminal& terminal) {
  TellSurprise("src_pos", texts.text[1], numbers.src_pos, terminal);
  TellSurprise("dst_pos", texts.text[3], numbers.dst_pos, terminal);
  if (!texts.text[4].empty())
    TellSurprise("length", texts.text[4], numbers.length, terminal, true);
}
