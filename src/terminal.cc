#include "terminal.h"

#include "format.h"
#include "platform/platform.h"
#include "text.h"

bool Terminal::Present() {
  if (is < 0)
    is = platform::StderrIsTerminal() ? 1 : 0;
  return is == 1;
}

void Terminal::Write(std::string_view text) {
  platform::WriteStderr(text.data(), text.size());
}

// The lines are built in storage of their own, not on the stack: they are said from the undo too,
// which must not run out of stack under a small limit.
void Terminal::Say(std::string_view text) {
  if (!Present())
    return;
  static FixedText<kMaxFormatted + 512> line;
  line.Clear();
  line.Add("splicant: ");
  line.Add(text);
  line.size = line.size < line.capacity ? line.size : line.capacity - 1;
  line.Add("\n");
  Write(line.view());
}

void Terminal::Say(std::string_view name, std::string_view text) {
  if (!Present())
    return;
  static FixedText<kMaxFormatted + 512> line;
  line.Clear();
  line.Add(name);
  line.Add(": ");
  line.Add(text);
  Say(line.view());
}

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
void TellSurprise(std::string_view name, std::string_view number, Terminal& terminal,
                  bool is_length = false) {
  constexpr std::string_view kRest = "copies the rest of the source";
  ReadNumber read = ReadHexArgument(number);
  bool no_length = is_length && read.value == 0;
  if (read.how == NumberReading::kWhole && !no_length)
    return;
  FixedText<kMaxFormatted> text;
  text.Add(name);
  text.Add(" ");
  text.Add(number);
  if (read.how == NumberReading::kWhole) {
    text.Add(" ");
    text.Add(kRest);
    terminal.Say(text.view());
    return;
  }
  text.Add(" is read as ");
  AddNumber(text, read.value);
  switch (read.how) {
    case NumberReading::kWhole:
      return;
    case NumberReading::kPrefixed:
      text.Add(": numbers are hexadecimal, written without ");
      text.Add(number.substr(0, 2));
      break;
    case NumberReading::kSigned:
      text.Add(": numbers have no sign");
      break;
    case NumberReading::kStopped:
      text.Add(": a number is hexadecimal digits only, and what follows them (");
      text.Add(number.substr(read.stop));
      text.Add(") is left out");
      break;
    case NumberReading::kTooLarge:
      text.Add(": numbers stop at 7FFFFFFFFFFFFFFF, 16 hexadecimal digits");
      break;
  }
  if (no_length) {
    text.Add("; a length of 0 ");
    text.Add(kRest);
  }
  terminal.Say(text.view());
}

}  // namespace

void TellSurprises(const ArgumentTexts& texts, Terminal& terminal) {
  TellSurprise("src_pos", texts.text[1], terminal);
  TellSurprise("dst_pos", texts.text[3], terminal);
  if (!texts.text[4].empty())
    TellSurprise("length", texts.text[4], terminal, true);
}

Display::Display(Terminal& to, const std::string& name, int64_t total)
    : terminal(to), dest_file(name), watcher{OnWriteEvent, this} {
  meter.total = total;
  meter.start = platform::MonotonicSeconds();
}

Display::~Display() {
  Erase();
}

void Display::Show() {
  if (line.size > 0)
    terminal.Write(line.view());
}

void Display::Measure() {
  int columns = platform::StderrColumns();
  meter.columns = columns > 0 ? static_cast<size_t>(columns) : 80;  // a terminal's usual width
}

void Display::Erase() {
  if (meter.width > 0)
    Measure();
  ProgressErase(meter, line);
  Show();
  meter.width = 0;
}

void Display::Notice(std::string_view text) {
  if (!terminal.Present())
    return;
  ProgressNotice(meter, text, line);
  Show();
}

void Display::Progress(int64_t done) {
  // Asked of the terminal only once a line is due.
  double now = platform::MonotonicSeconds();
  if (terminal.is == 0 || !ProgressDue(meter, now))
    return;
  if (!terminal.Present()) {
    meter.width = 0;  // nothing shown, nothing to erase
    return;
  }
  Measure();
  if (ProgressUpdate(meter, done, now, line))
    Show();
}

// "0x1000-0x3D5F0FFF": a range of bytes, both ends included.
void AddRange(FixedText<256>& text, int64_t first, int64_t last) {
  text.Add("0x");
  text.AddHex(static_cast<uint64_t>(first), 1);
  text.Add("-0x");
  text.AddHex(static_cast<uint64_t>(last), 1);
}

void OnWriteEvent(void* context, const WriteNotice& notice) {
  auto& d = *static_cast<Display*>(context);
  switch (notice.event) {
    case WriteEvent::kReadToItsEnd: {
      // Once, at the start: an endless stream (a device of zeros, a program that never stops)
      // would otherwise fill the temporary directory without a word.
      FixedText<kMaxFormatted + 64> text;
      text.Add("reading ");
      text.Add(d.dest_file);
      text.Add(" to its end: no length was given");
      d.terminal.Say(text.view());
      break;
    }
    case WriteEvent::kRead:
    case WriteEvent::kCopied:
      d.Progress(notice.value);
      break;
    case WriteEvent::kWaitingForLock: {
      if (!d.terminal.Present())
        break;
      d.Measure();
      // The name shortened in its middle where the line would not fit, and the words before it
      // too on a narrow terminal.
      std::string_view words = "waiting for another program's lock on ";
      size_t room = ProgressRoom(d.meter);
      if (room < words.size() + 16)
        words = "waiting for a lock on ";
      ProgressLine text;
      text.Add(words);
      ShortenMiddle(d.dest_file, room > words.size() ? room - words.size() : 1, text);
      d.Notice(text.view());
      break;
    }
    case WriteEvent::kLockTaken:
      if (d.meter.width > 0)
        d.Erase();
      d.meter.start = platform::MonotonicSeconds();  // the copy starts now
      break;
    case WriteEvent::kFlushing: {
      if (!d.terminal.Present())
        break;
      d.Measure();
      ProgressLine text;
      ProgressText(d.meter.total, d.meter.total, 0, text);
      text.Add(", flushing to the device");
      // What is being done matters more than the count, which the line before showed.
      if (Columns(text.view()) > ProgressRoom(d.meter)) {
        text.Clear();
        text.Add("flushing to the device");
      }
      d.Notice(text.view());
      break;
    }
    case WriteEvent::kLeftAsItWas:
    case WriteEvent::kNotCreated:
    case WriteEvent::kRunWritten:
    case WriteEvent::kNotPutBack:
    case WriteEvent::kNotCutBack:
    case WriteEvent::kNotRemoved:
    case WriteEvent::kCutShort:
    case WriteEvent::kInterruptedAfterCommit: {
      d.Erase();
      FixedText<256> text;
      if (notice.interrupted && notice.event != WriteEvent::kInterruptedAfterCommit)
        text.Add("interrupted; ");
      switch (notice.event) {
        case WriteEvent::kLeftAsItWas:
          text.Add("left as it was");
          break;
        case WriteEvent::kNotCreated:
          text.Add("not created");
          break;
        case WriteEvent::kRunWritten:
          text.Add("bytes ");
          AddRange(text, notice.first, notice.last);
          text.Add(" written (the run was not kept)");
          break;
        case WriteEvent::kNotPutBack:
          text.Add("bytes ");
          AddRange(text, notice.first, notice.last);
          text.Add(" could not be put back");
          break;
        case WriteEvent::kNotCutBack:
          text.Add("could not be cut back to ");
          text.AddDecimal(notice.value);
          if (notice.size >= 0) {
            text.Add(" bytes: it is ");
            text.AddDecimal(notice.size);
          }
          text.Add(" bytes");
          break;
        case WriteEvent::kCutShort:
          text.Add("another program cut it to ");
          text.AddDecimal(notice.value);
          text.Add(" bytes while the run was written");
          break;
        case WriteEvent::kInterruptedAfterCommit:
          text.Add("interrupted after the run was written; the patch stands");
          break;
        default:
          text.Add("its passing name could not be removed");
          break;
      }
      d.terminal.Say(d.dest_file, text.view());
      break;
    }
  }
}

void SayWhy(const CopyRequest& req, Terminal& terminal, const Outcome& outcome) {
  std::string_view name;
  switch (outcome.ending) {
    case Ending::kSourceUnopened:
    case Ending::kReadFailed:
      name = req.source_file;
      break;
    case Ending::kDestUnopened:
    case Ending::kWriteFailed:
      name = req.dest_file;
      break;
    default:
      return;
  }
  if (outcome.cause == Cause::kNone || !terminal.Present())
    return;
  // A stream's bytes that found no room in a temporary file: the directory is named, and how to
  // choose another.
  static FixedText<kMaxFormatted + 64> place;
  place.Clear();
  if (outcome.cause == Cause::kScratch) {
    platform::ScratchPlace scratch = platform::WhereScratchGoes();
    place.Add(scratch.directory);
    place.Add(" (");
    place.Add(scratch.variable);
    place.Add(")");
    name = place.view();
  }
  static FixedText<512> text;
  text.Clear();
  static char words[256];
  switch (outcome.cause) {
    case Cause::kNone:
      return;
    case Cause::kSystem:
    case Cause::kScratch: {
      platform::ErrorText(outcome.error, words, sizeof words);
      text.Add(words);
      // Readable but not writable: the refusal is of the writing, which is not what a source
      // seems to need.
      if (outcome.ending == Ending::kSourceUnopened && platform::Readable(req.source_file))
        text.Add("; the source is opened for writing too");
      break;
    }
    case Cause::kPastLargestFile:
    case Cause::kPastDeviceEnd:
      text.Add("the run would end at 0x");
      text.AddHex(outcome.where, 1);
      text.Add(outcome.cause == Cause::kPastLargestFile
                   ? ", past the largest file this file system holds"
                   : ", past the end of the device");
      break;
    case Cause::kReplaced:
      text.Add("renamed or replaced while the question was open");
      break;
    case Cause::kCutShort:
      text.Add("another program cut it to ");
      text.AddDecimal(static_cast<int64_t>(outcome.where));
      text.Add(" bytes while the run was written");
      break;
    case Cause::kNameTaken:
      text.Add("another file took this name while the run was written");
      break;
    case Cause::kSourceShrank:
      text.Add("no longer holds the whole run");
      break;
    case Cause::kNotKept:
      text.Add("the bytes the run would replace could not be kept, so none was written: ");
      if (outcome.error != 0) {
        platform::ErrorText(outcome.error, words, sizeof words);
        text.Add(words);
      } else {
        text.Add("not enough memory");
      }
      break;
  }
  terminal.Say(name, text.view());
}
