#include "sequence.h"

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "arguments.h"
#include "command_line.h"
#include "confirm.h"
#include "ending.h"
#include "fault.h"
#include "files.h"
#include "format.h"
#include "messages.h"
#include "plan.h"
#include "platform/platform.h"
#include "progress.h"
#include "stream.h"
#include "write_back.h"

namespace {

// Everything one sequence holds.
struct Session {
  OutputChannel& out;
  CopyRequest request;
  OpenedFile source;
  OpenedFile dest;     // open only when the destination exists
  TakenStream stream;  // what was taken from a stream source
  SplicePlan plan;
  int64_t size_after = 0;  // the destination's size once written
};

// The texts of a message's length live in storage of their own, not on the stack: the write-back
// runs under whatever stack limit the tool was given (ulimit -s), and its deepest call, the
// progress shown after each step, must need little of it, or a small limit would end the process
// between the first change and the undo. One at a time is ever in use, and each is cleared
// before it is filled.

// Writes a formatted message and a line end.
void WriteLine(OutputChannel& out, const FormattedMessage& text) {
  Write(out, text.view());
  Write(out, kLineEnd);
}

// Formats one catalogue entry and writes it with a line end. False, with nothing written, when
// the message is too long to format.
bool WriteLine(OutputChannel& out, std::string_view templ, std::initializer_list<MessageArg> args) {
  static FormattedMessage text;
  if (!FormatMessage(templ, args, text))
    return false;
  WriteLine(out, text);
  return true;
}

// Words for a person at a terminal, on standard error; nothing where it is not a terminal. Whether
// it is, is asked only once something is to be said, so that a short splice makes no call for it.
struct Terminal {
  int is = -1;  // not asked yet
  bool Present() {
    if (is < 0)
      is = platform::StderrIsTerminal() ? 1 : 0;
    return is == 1;
  }
  void Write(std::string_view text) { platform::WriteStderr(text.data(), text.size()); }
  // "splicant: NAME: TEXT", the way Unix tools say why.
  void Say(std::string_view name, std::string_view text) {
    if (!Present())
      return;
    static FixedText<kMaxFormatted + 512> line;
    line.Clear();
    line.Add("splicant: ");
    line.Add(name);
    line.Add(": ");
    line.Add(text);
    line.size = line.size < line.capacity ? line.size : line.capacity - 1;
    line.Add("\n");
    Write(line.view());
  }
};

// The write-back as a person at a terminal sees it: the progress line, a wait for a lock, the
// flush to a device, and what became of the destination after an interrupt.
struct Display {
  Terminal& terminal;
  const std::string& dest_file;
  ProgressMeter meter;
  ProgressLine line;

  void Show() {
    if (line.size > 0)
      terminal.Write(line.view());
  }
  void Erase() {
    ProgressErase(meter, line);
    Show();
    meter.width = 0;
  }
  void Notice(std::string_view text) {
    if (!terminal.Present())
      return;
    ProgressNotice(meter, text, line);
    Show();
  }
};

// "0x1000-0x3d5f0fff": a range of bytes, both ends included.
void AddRange(FixedText<256>& text, int64_t first, int64_t last) {
  text.Add("0x");
  text.AddHex(static_cast<uint64_t>(first), 1);
  text.Add("-0x");
  text.AddHex(static_cast<uint64_t>(last), 1);
}

void OnWriteEvent(void* context, const WriteNotice& notice) {
  auto& d = *static_cast<Display*>(context);
  switch (notice.event) {
    case WriteEvent::kCopied:
      // Asked of the terminal only once a line is due.
      if (d.terminal.is != 0 &&
          ProgressUpdate(d.meter, notice.value, platform::MonotonicSeconds(), d.line)) {
        if (d.terminal.Present()) {
          d.Show();
        } else {
          d.meter.width = 0;  // nothing shown, nothing to erase
        }
      }
      break;
    case WriteEvent::kWaitingForLock: {
      FixedText<ProgressLine::capacity> text;
      text.Add("waiting for another program's lock on ");
      text.Add(d.dest_file);
      d.Notice(text.view());
      break;
    }
    case WriteEvent::kLockTaken:
      if (d.meter.width > 0)
        d.Erase();
      d.meter.start = platform::MonotonicSeconds();  // the copy starts now
      break;
    case WriteEvent::kFlushing: {
      ProgressLine text;
      ProgressText(d.meter.total, d.meter.total, 0, text);
      text.Add(", flushing to the device");
      d.Notice(text.view());
      break;
    }
    case WriteEvent::kLeftAsItWas:
    case WriteEvent::kNotCreated:
    case WriteEvent::kRunWritten:
    case WriteEvent::kNotPutBack:
    case WriteEvent::kNotCutBack:
    case WriteEvent::kNotRemoved: {
      d.Erase();
      FixedText<256> text;
      if (notice.interrupted)
        text.Add("interrupted; ");
      switch (notice.event) {
        case WriteEvent::kLeftAsItWas:
          text.Add("left as it was");
          break;
        case WriteEvent::kNotCreated:
          text.Add("not created");
          break;
        case WriteEvent::kRunWritten:
          if (notice.last >= notice.first) {
            text.Add("bytes ");
            AddRange(text, notice.first, notice.last);
            text.Add(notice.interrupted ? " written" : " written, and perhaps some after them");
          } else if (notice.interrupted) {
            text.Add("no byte of the run written");
          } else {
            text.Add("the run may be partly written from 0x");
            text.AddHex(static_cast<uint64_t>(notice.first), 1);
          }
          text.Add(" (the run was not kept)");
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
        default:
          text.Add("its passing name could not be removed");
          break;
      }
      d.terminal.Say(d.dest_file, text.view());
      break;
    }
  }
}

// The messages that may close the sequence once the destination is touched, formatted with the
// longest numbers they can hold, and the prompt: all before anything is asked or touched, so that
// a name too long for them ends the sequence while nothing has changed.
bool MessagesFit(const Session& s) {
  constexpr int64_t kLongest = INT64_MAX;
  const CopyRequest& req = s.request;
  static FormattedMessage text;
  return FormatMessage(MsgWriting, {kLongest, req.dest_file}, text) &&
         FormatMessage(MsgWriteError, {req.dest_file}, text) &&
         FormatMessage(MsgReadError, {req.source_file}, text);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  // Where the system hands over one text, the tool splits it by its own rule.
  if (std::optional<std::string> whole = platform::WholeCommandLine()) {
    std::vector<std::string> args = SplitCommandLine(*whole);
    if (!args.empty())
      args.erase(args.begin());  // the program's own name
    return args;
  }
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

Outcome Unopened(Ending ending) {
  return {ending, Cause::kSystem, platform::LastError(), 0};
}

Outcome Stages(Session& s, Terminal& terminal, int argc, char** argv) {
  ArgumentTexts texts = ReadArguments(CommandLineArguments(argc, argv));
  if (!texts.Complete())
    return {Ending::kUsage};
  const CopyRequest& req = s.request = BuildRequest(texts);

  // A stream source (a pipe, a FIFO, a character device) is opened for reading only, and its run
  // is taken here, once: from now on the source is those bytes, from position 0 (the request and
  // the source's size say so), in memory or in a temporary file.
  if (!OpenSource(req.source_file, s.source))
    return Unopened(Ending::kSourceUnopened);
  if (Outcome taken = TakeStream(s.source, s.request, s.stream); !taken.GoesOn())
    return taken;
  if (!WriteLine(s.out, MsgBuffering, {req.source_file, s.source.size}))
    return {Ending::kUnformattable};

  bool dest_exists = DestinationExists(req.dest_file);
  if (dest_exists) {
    if (!OpenExistingFile(req.dest_file, s.dest))
      return Unopened(Ending::kDestUnopened);
    if (!WriteLine(s.out, MsgBuffering, {req.dest_file, s.dest.size}))
      return {Ending::kUnformattable};
  }
  s.plan = PlanSplice(req, s.source.size, dest_exists, s.dest.device_size);
  static FormattedMessage prompt;
  if (!MessagesFit(s) ||
      (dest_exists &&
       !FormatMessage(MsgOverwritePrompt, {req.dest_file, s.plan.length, s.plan.dst_pos}, prompt)))
    return {Ending::kUnformattable};
  // A device too small for the run is known now: nothing is asked, nothing written.
  if (!s.plan.fits_device)
    return {Ending::kWriteFailed, Cause::kPastDeviceEnd, 0, static_cast<uint64_t>(s.plan.dest_end)};
  if (dest_exists && !ConfirmOverwrite(s.out, prompt.view()))
    return {Ending::kDeclined};

  Display display{terminal, req.dest_file, {}, {}};
  display.meter.total = s.plan.length;
  display.meter.start = platform::MonotonicSeconds();
  Watcher watcher{OnWriteEvent, &display};
  WriteBackResult written =
      WriteBack(s.plan, req.dest_file, s.source.file, std::move(s.dest.file), &watcher,
                s.stream.Held());  // a stream's bytes held in memory are copied from there
  display.Erase();
  s.size_after = written.size_after;
  return written.outcome;
}

// A person at a terminal is told why a file could not be opened, read or written.
void SayWhy(const Session& s, Terminal& terminal, const Outcome& outcome) {
  const CopyRequest& req = s.request;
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
  switch (outcome.cause) {
    case Cause::kNone:
      return;
    case Cause::kSystem: {
      static char words[256];
      platform::ErrorText(outcome.error, words, sizeof words);
      text.Add(words);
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
      text.Add("cut short by another program while the run was written");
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
        char words[256];
        platform::ErrorText(outcome.error, words, sizeof words);
        text.Add(words);
      } else {
        text.Add("not enough memory");
      }
      break;
  }
  terminal.Say(name, text.view());
}

// The one place where an ending becomes its last message and the exit status.
int Finish(const Session& s, const Outcome& outcome) {
  const CopyRequest& req = s.request;
  std::optional<Fault> fault;
  int status = kExitDone;
  bool fits = true;
  switch (outcome.ending) {
    case Ending::kGoOn:  // not an ending; no stage leaves the sequence with it
    case Ending::kUsage:
      Write(s.out, UsageText);
      Write(s.out, kLineEnd);
      break;
    case Ending::kSourceUnopened:
      fits = WriteLine(s.out, MsgOpenError, {req.source_file});
      break;
    case Ending::kDestUnopened:
      fits = WriteLine(s.out, MsgOpenError, {req.dest_file});
      break;
    case Ending::kDeclined:
      fits = WriteLine(s.out, MsgAborted, {});
      break;
    case Ending::kWritten:
      fits = WriteLine(s.out, MsgWriting, {s.size_after, req.dest_file});
      break;
    case Ending::kReadFailed:
      fits = WriteLine(s.out, MsgReadError, {req.source_file});
      status = kExitFailed;
      break;
    case Ending::kWriteFailed:
    case Ending::kInterrupted:  // where the interrupt did not end the process itself
      fits = WriteLine(s.out, MsgWriteError, {req.dest_file});
      status = kExitFailed;
      break;
    case Ending::kOutOfMemory:
      fault = kOutOfMemory;
      break;
    case Ending::kUnformattable:
      fits = false;
      break;
  }
  if (!fits)
    fault = kConvertFault;
  if (fault) {
    static FaultReport report;
    FormatFaultReport(*fault, platform::ModuleName(), report);
    Write(s.out, report.view());
    status = kExitFailed;
  }
  Flush(s.out);
  return status;
}

}  // namespace

int SplicantMain(int argc, char** argv, OutputChannel& out) {
  Session s{out, {}, {}, {}, {}, {}, 0};
  Terminal terminal;
  Outcome outcome;
  try {
    outcome = Stages(s, terminal, argc, argv);
  } catch (const std::bad_alloc&) {
    outcome = {Ending::kOutOfMemory};
  }
  // The files are closed before the last text goes out.
  s.source.file.Close();
  s.dest.file.Close();
  SayWhy(s, terminal, outcome);
  return Finish(s, outcome);
}
