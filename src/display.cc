#include "display.h"

#include "causes.h"
#include "platform/platform.h"
#include "screen_text.h"
#include "text.h"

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
    case WriteEvent::kJournalKept:  // said by OnWriteEvent, with the journal's name
      return;
    case WriteEvent::kNotRemoved:
      text.Add(notice.value == 1 ? "could not be removed, and may be partly written"
                                 : "its passing name could not be removed");
      break;
    case WriteEvent::kReadToItsEnd:
    case WriteEvent::kRead:
    case WriteEvent::kWaitingForLock:
    case WriteEvent::kLockTaken:
    case WriteEvent::kCopied:
    case WriteEvent::kFlushing:
    case WriteEvent::kNotJournaled:
      return;  // no end: OnWriteEvent shows them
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
    case WriteEvent::kNotJournaled:
      d.terminal.Say(
          {Given(d.name), Words(": no journal can stand beside it, so a kill would leave the run "
                                "partly written")});
      break;
    case WriteEvent::kJournalKept:
      d.terminal.Say({Words("the journal "), Given(notice.text),
                      Words(" is kept: the next run over the file puts the rest back")});
      break;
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
