#include "terminal.h"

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

// Said where another program cut the destination short, as the cause and as what an undo left.
template <size_t kCapacity>
void AddCutShort(FixedText<kCapacity>& text, int64_t size) {
  text.Add("another program cut it to ");
  text.AddDecimal(size);
  text.Add(" bytes while the run was written");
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

// `name` as one word for a POSIX shell: in single quotes, each single quote within it written as
// '\''. False where it does not fit.
template <size_t kCapacity>
bool QuoteForShell(std::string_view name, FixedText<kCapacity>& quoted) {
  quoted.Clear();
  quoted.Add("'");
  for (char c : name) {
    if (c == '\'')
      quoted.Add("'\\''");
    else
      quoted.Add(std::string_view(&c, 1));
  }
  quoted.Add("'");
  return !quoted.overflow;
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

// What follows a keeping place's directory on its line: the variable that chose it, where one
// did, and the system's words for `error`.
void AddPlaceReason(FixedText<320>& reason, const platform::KeepingPlace& place, int error) {
  static char words[256];
  reason.Clear();
  if (place.variable != nullptr) {
    reason.Add(" (");
    reason.Add(place.variable);
    reason.Add(")");
  }
  reason.Add(": ");
  platform::ErrorText(error, words, sizeof words);
  reason.Add(words);
}

}  // namespace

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
      // seems to need; a stream is only read, and a shell makes one of the file.
      if (outcome.ending == Ending::kSourceUnopened && platform::Readable(req.source_file)) {
        text.Add("; the source is opened for writing too");
        static FixedText<4 * kMaxFormatted + 2> quoted;
        if (QuoteForShell(name, quoted)) {
          text.Add(": in bash, zsh or ksh give it as <(cat ");
          terminal.Say(
              {Given(name), Words(": "), Words(text.view()), Given(quoted.view()), Words(")")});
          return;
        }
      }
      // A file grown past the limit the process was started with, not past what its file system
      // holds: only a write meets that limit, so a failure to open or read never names it.
      bool writing = outcome.ending == Ending::kWriteFailed || outcome.cause == Cause::kScratch;
      if (int64_t limit = platform::FileSizeLimit();
          writing && limit >= 0 && platform::IsFileTooLarge(outcome.error)) {
        text.Add("; this process may write files of at most ");
        text.AddDecimal(limit);
        text.Add(" bytes (ulimit -f)");
      }
      break;
    }
    case Cause::kPastLargestFile:
    case Cause::kPastSizeLimit:
    case Cause::kPastDeviceEnd:
      text.Add("the run would end at 0x");
      text.AddHex(outcome.where, 1);
      if (outcome.cause == Cause::kPastLargestFile) {
        text.Add(", past the largest file this file system holds");
      } else if (outcome.cause == Cause::kPastSizeLimit) {
        text.Add(", past the largest file this process may write, ");
        text.AddDecimal(platform::FileSizeLimit());
        text.Add(" bytes (ulimit -f)");
      } else {
        text.Add(", past the end of the device");
      }
      break;
    case Cause::kReplaced:
      text.Add("renamed or replaced while the question was open");
      break;
    case Cause::kCutShort:
      AddCutShort(text, static_cast<int64_t>(outcome.where));
      break;
    case Cause::kNameTaken:
      text.Add("another file took this name while the run was written");
      break;
    case Cause::kNameTakenFirst:
      text.Add("another file took this name before it was made");
      break;
    case Cause::kIsDirectory:
      text.Add("is a directory");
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
    case Cause::kNowhereToKeep: {
      // Each place tried, a directory named as given, with the reason it refused.
      const platform::KeepingTries& tries = platform::LastKeepingTries();
      ScreenPart parts[3 + 2 * platform::KeepingTries::kMost] = {
          Given(name), Words(": the bytes the run would replace could not be kept, so none was "
                             "written: ")};
      size_t count = 2;
      if (tries.count == 0)
        parts[count++] = Words("no temporary file could be made");
      static FixedText<320> reasons[platform::KeepingTries::kMost];
      for (int i = 0; i < tries.count && i < platform::KeepingTries::kMost; ++i) {
        const platform::KeepingPlace& tried = tries.places[i];
        FixedText<320>& reason = reasons[i];
        AddPlaceReason(reason, tried, tried.error);
        if (i + 1 < tries.count)
          reason.Add("; ");
        parts[count++] = Given(tried.directory);
        parts[count++] = Words(reason.view());
      }
      terminal.Say({parts, count});
      return;
    }
    case Cause::kKeepingFailed: {
      // The place the temporary file was made in is what filled up or failed, not the
      // destination: it is named, as a place that refused one is.
      const platform::KeepingPlace& made = platform::LastKeepingTries().made;
      static FixedText<320> reason;
      AddPlaceReason(reason, made, outcome.error);
      terminal.Say({Given(name),
                    Words(": the bytes the run would replace could not be kept, so none was "
                          "written: "),
                    Given(made.directory), Words(reason.view())});
      return;
    }
  }
  // A stream's bytes that found no room in a temporary file: the directory is named, and how to
  // choose another.
  if (outcome.cause == Cause::kScratch) {
    platform::ScratchPlace scratch = platform::WhereScratchGoes();
    terminal.Say({Given(scratch.directory), Words(" ("), Words(scratch.variable), Words("): "),
                  Words(text.view())});
    return;
  }
  terminal.Say(name, text.view());
}
