#include "terminal.h"

#include "causes.h"
#include "format.h"
#include "platform/platform.h"
#include "screen_text.h"
#include "text.h"

bool Terminal::Present() {
  if (is < 0)
    is = platform::StderrIsTerminal() ? 1 : 0;
  return is == 1;
}

void Terminal::Write(std::string_view text) {
  platform::WriteStderr(text.data(), text.size());
}

size_t Terminal::Columns() {
  int columns = platform::StderrColumns();
  return columns > 0 ? static_cast<size_t>(columns) : kUsualColumns;
}

// The lines are built in storage of their own, not on the stack: they are said from the undo too,
// which must not run out of stack under a small limit. A name escaped takes up to four times its
// bytes.
void Terminal::Say(std::span<const ScreenPart> parts) {
  if (!Present())
    return;
  constexpr size_t kMostParts = 16;
  ScreenPart message[kMostParts + 1] = {Words("splicant: ")};
  size_t count = 1;
  for (const ScreenPart& part : parts) {
    if (count < kMostParts + 1)
      message[count++] = part;
  }
  static FixedText<4 * kMaxFormatted + 1024> line;
  line.Clear();
  FitForScreen({message, count}, Columns(), line);
  Write(line.view());
}

void Terminal::Say(std::initializer_list<ScreenPart> parts) {
  Say(std::span<const ScreenPart>(parts.begin(), parts.size()));
}

void Terminal::Say(std::string_view text) {
  Say({Words(text)});
}

void Terminal::Say(std::string_view name, std::string_view text) {
  Say({Given(name), Words(": "), Words(text)});
}

Display::Display(Terminal& to, const std::string& shown_name, int64_t total)
    : terminal(to), name(shown_name), watcher{OnWriteEvent, this} {
  meter.total = total;
  // Without a terminal nothing is ever shown, and the clock is not read at all: its first
  // reading costs a process two page faults.
  if (terminal.Present())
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
  meter.columns = terminal.Columns();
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
  if (!terminal.Present())
    return;
  double now = platform::MonotonicSeconds();
  if (!ProgressDue(meter, now))
    return;
  Measure();
  if (ProgressUpdate(meter, done, now, line))
    Show();
}

namespace {

// "0x1000-0x3D5F0FFF": a range of bytes, both ends included.
void AddRange(FixedText<256>& text, int64_t first, int64_t last) {
  text.Add("0x");
  text.AddHex(static_cast<uint64_t>(first), 1);
  text.Add("-0x");
  text.AddHex(static_cast<uint64_t>(last), 1);
}

// What an end before the commit left of the destination, on a line of its own.
void SayWhatIsLeft(Display& d, const WriteNotice& notice) {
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
      AddCutShort(text, notice.value);
      break;
    case WriteEvent::kInterruptedAfterCommit:
      text.Add("interrupted after the run was written; the patch stands");
      break;
    default:
      text.Add(notice.value == 1 ? "could not be removed, and may be partly written"
                                 : "its passing name could not be removed");
      break;
  }
  d.terminal.Say(d.name, text.view());
}

}  // namespace

void OnWriteEvent(void* context, const WriteNotice& notice) {
  auto& d = *static_cast<Display*>(context);
  switch (notice.event) {
    case WriteEvent::kReadToItsEnd:
      // Once, at the start: an endless stream (a device of zeros, a program that never stops)
      // would otherwise fill the temporary directory without a word.
      d.terminal.Say({Words("reading "), Given(d.name), Words(" to its end: no length was given")});
      break;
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
      AddForScreen(d.name, room > words.size() ? room - words.size() : 1, text);
      d.Notice(text.view());
      break;
    }
    case WriteEvent::kLockTaken:
      if (d.meter.width > 0)
        d.Erase();
      if (d.terminal.Present())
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
      if (ScreenColumns(text.view()) > ProgressRoom(d.meter)) {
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
    case WriteEvent::kInterruptedAfterCommit:
      SayWhatIsLeft(d, notice);
      break;
  }
}

void SayInterruptedAtTheQuestion(const std::string& dest_file, Terminal& terminal,
                                 bool after_prompt) {
  if (!terminal.Present())
    return;
  if (after_prompt)
    terminal.Write("\n");
  terminal.Say(dest_file, "interrupted at the question; nothing was changed");
}

namespace {

static_assert(CauseFacts::kMostPlaces == platform::KeepingTries::kMost,
              "a cause's line names every place the keeping tries note");

// A directory and variable of the platform's as a cause's line takes them.
CausePlace PlaceOf(const platform::KeepingPlace& place) {
  return {place.directory, place.variable != nullptr ? place.variable : "", {}};
}

}  // namespace

// What the line needs from the system is asked here: whether the source is readable only of a
// source that could not be opened, each place tried only for the cause that names them, the
// scratch place only for a stream's. The words are built in storage of their own, not on the
// stack, as Say's line is.
void SayWhy(const CopyRequest& req, Terminal& terminal, const Outcome& outcome) {
  CauseFacts facts;
  switch (outcome.ending) {
    case Ending::kSourceUnopened:
    case Ending::kReadFailed:
      facts.name = req.source_file;
      break;
    case Ending::kDestUnopened:
    case Ending::kWriteFailed:
      facts.name = req.dest_file;
      break;
    case Ending::kGoOn:
    case Ending::kUsage:
    case Ending::kDeclined:
    case Ending::kWritten:
    case Ending::kInterrupted:
    case Ending::kOutOfMemory:
    case Ending::kUnformattable:
      return;  // no file failed: the last message says all
  }
  if (outcome.cause == Cause::kNone || !terminal.Present())
    return;
  static char words[256];
  platform::ErrorText(outcome.error, words, sizeof words);
  facts.words = words;
  bool system = outcome.cause == Cause::kSystem || outcome.cause == Cause::kScratch;
  facts.source_readable =
      system && outcome.ending == Ending::kSourceUnopened && platform::Readable(req.source_file);
  facts.size_limit = platform::FileSizeLimit();
  facts.too_large = platform::IsFileTooLarge(outcome.error);
  const platform::KeepingTries& tries = platform::LastKeepingTries();
  facts.made = PlaceOf(tries.made);
  if (outcome.cause == Cause::kNowhereToKeep) {
    static char place_words[platform::KeepingTries::kMost][256];
    for (int i = 0; i < tries.count && i < CauseFacts::kMostPlaces; ++i) {
      platform::ErrorText(tries.places[i].error, place_words[i], sizeof place_words[i]);
      facts.tried[i] = PlaceOf(tries.places[i]);
      facts.tried[i].words = place_words[i];
    }
    facts.tried_count = tries.count;
  }
  platform::ScratchPlace scratch{};
  if (outcome.cause == Cause::kScratch) {
    scratch = platform::WhereScratchGoes();
    facts.scratch_directory = scratch.directory;
    facts.scratch_variable = scratch.variable;
  }
  static CauseLine line;
  DescribeCause(outcome, facts, line);
  terminal.Say(line.view());
}
