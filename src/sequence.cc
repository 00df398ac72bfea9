#include "sequence.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "command_line.h"
#include "confirm.h"
#include "display.h"
#include "ending.h"
#include "fault.h"
#include "files.h"
#include "format.h"
#include "messages.h"
#include "plan.h"
#include "platform/platform.h"
#include "preview.h"
#include "recover.h"
#include "screen_text.h"
#include "stream.h"
#include "surprises.h"
#include "terminal.h"
#include "write_back.h"

namespace {

// Everything one sequence holds.
struct Session {
  OutputChannel& out;
  CopyRequest request;
  Source source;
  Destination dest;
  SplicePlan plan;
  int64_t size_after = 0;  // the destination's size once written
  // The destination's journal, which an earlier run left, would not let it be written: the
  // dialogue goes on up to the destination's look, and ends there.
  Outcome dest_refused;
  // Where the destination's journal would stand (empty where none can).
  std::string dest_journal;
};

// The texts of a message's length live in storage of their own, not on the stack: the write-back
// runs under whatever stack limit the tool was given (ulimit -s), and its deepest call, the
// progress shown after each step, must need little of it, or a small limit would end the process
// between the first change and the undo. One message at a time is ever in use, so they all share
// this one, each cleared before it is filled: the prompt stays in it from its making until it is
// asked, and nothing else is formatted meanwhile. One place also means one page of memory the
// process touches for them, where each page first touched costs more than a system call.
FormattedMessage message_text;

// Writes a formatted message and a line end.
void WriteLine(OutputChannel& out, const FormattedMessage& text) {
  Write(out, text.view());
  Write(out, kLineEnd);
}

// Formats one catalogue entry and writes it with a line end. False, with nothing written, when
// the message is too long to format.
bool WriteLine(OutputChannel& out, std::string_view templ, std::initializer_list<MessageArg> args) {
  if (!FormatMessage(templ, args, message_text))
    return false;
  WriteLine(out, message_text);
  return true;
}

// The messages that may close the sequence once the destination is touched, formatted with the
// longest numbers they can hold before anything is asked or touched, so that a name too long for
// them ends the sequence while nothing has changed.
bool MessagesFit(const Session& s) {
  constexpr int64_t kLongest = INT64_MAX;
  const CopyRequest& req = s.request;
  return FormatMessage(MsgWriting, {kLongest, req.dest_file}, message_text) &&
         FormatMessage(MsgWriteError, {req.dest_file}, message_text) &&
         FormatMessage(MsgReadError, {req.source_file}, message_text);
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

// The words before the question, built in storage of their own like the messages.
PreviewText& PreviewLines() {
  static PreviewText text;
  text.Clear();
  return text;
}

// Empty arguments are left out and move the ones after them up, which changes the request without
// a word on standard output: a person at a terminal is told which, and what the others became.
// Nothing is asked of the terminal where no argument is empty.
void TellEmptyArguments(const std::vector<std::string>& args, Terminal& terminal) {
  bool any = false;
  for (const std::string& arg : args)
    any = any || arg.empty();
  if (!any || !terminal.Present())
    return;
  PreviewText& text = PreviewLines();
  try {
    if (DescribeEmptyArguments(args, terminal.Columns(), text))
      terminal.Write(text.view());
  } catch (const std::bad_alloc&) {
    // Words for a person are given up; the dialogue goes on as it would without them.
  }
}

// What the run will change, before the question, for a person at a terminal only.
void TellPreview(const Session& s, Terminal& terminal) {
  if (!terminal.Present())
    return;
  const OpenedFile& dest = s.dest.existing();
  PreviewFiles files{s.source.file, s.source.in_memory.get(), dest.file, s.dest.name, dest.size,
                     dest.device};
  RunPreview preview = PreviewRun(s.plan, files);
  PreviewText& text = PreviewLines();
  DescribePreview(preview, s.request.dest_file, terminal.Columns(), text);
  terminal.Write(text.view());
}

// Whether the run is to outlast a power cut: SPLICANT_DURABLE is exactly "1". Any other value,
// empty included, leaves the flushes off, as a variable set by accident must not slow every run.
bool DurableAsked() {
  const char* value = std::getenv("SPLICANT_DURABLE");
  return value != nullptr && std::string_view(value) == "1";
}

// The request, read from the command line; a person at a terminal is told what in it may not say
// what it seems to.
Outcome ReadRequest(Session& s, Terminal& terminal, int argc, char** argv) {
  std::vector<std::string> args = CommandLineArguments(argc, argv);
  TellEmptyArguments(args, terminal);
  ArgumentTexts texts = ReadArguments(args);
  if (!texts.Complete())
    return Outcome::Ended(Ending::kUsage);
  ArgumentNumbers numbers = ReadNumbers(texts);
  s.request = BuildRequest(texts, numbers);
  s.dest.name = s.request.dest_file;
  TellSurprises(texts, numbers, terminal);
  return {};
}

// A display for the wait for a file's lock, made only once there is a wait to tell of: a run that
// finds no journal asks nothing of the terminal.
struct WaitDisplay {
  Terminal& terminal;
  const std::string& name;
  std::optional<Display> display;
};

void OnRecoveryEvent(void* context, const WriteNotice& notice) {
  auto& wait = *static_cast<WaitDisplay*>(context);
  if (!wait.display)
    wait.display.emplace(wait.terminal, wait.name, -1);
  OnWriteEvent(&*wait.display, notice);
}

// What became of an earlier run's journal beside `name`, told to a person at a terminal.
void TellRecovery(const Recovery& r, const std::string& name, Terminal& terminal) {
  if (r.found == Found::kNone || !terminal.Present())
    return;
  static FixedText<512> run, ranges;
  run.Clear();
  ranges.Clear();
  run.Add(": an earlier run was interrupted: its ");
  run.AddDecimal(static_cast<int64_t>(r.length));
  run.Add(" bytes at hex ");
  run.AddHex(r.start, 1);
  switch (r.found) {
    case Found::kNone:
      return;
    case Found::kWhole:
      run.Add(" were all written, and stay");
      terminal.Say({Given(name), Words(run.view())});
      return;
    case Found::kPutBack:
      run.Add(" are put back");
      if (r.cut) {
        run.Add(", and the file is cut back to ");
        run.AddDecimal(static_cast<int64_t>(r.old_size));
        run.Add(" bytes");
      }
      terminal.Say({Given(name), Words(run.view())});
      return;
    case Found::kRefused: {
      // The ranges as the preview names them, both ends included; a few, and how many more.
      constexpr size_t kMostRanges = 4;
      if (r.neither.empty()) {
        ranges.Add(" could not be put back; its journal is kept: ");
      } else {
        ranges.Add(" are not put back: something else changed ");
        for (size_t i = 0; i < r.neither.size() && i < kMostRanges; ++i) {
          ranges.Add(i == 0 ? "hex " : ", hex ");
          ranges.AddHex(r.neither[i].start, 1);
          ranges.Add(" to ");
          ranges.AddHex(r.neither[i].end - 1, 1);
        }
        if (r.neither.size() > kMostRanges) {
          ranges.Add(" and ");
          ranges.AddDecimal(static_cast<int64_t>(r.neither.size() - kMostRanges));
          ranges.Add(" more");
        }
        ranges.Add(" since; nothing is changed, and its journal is kept: ");
      }
      terminal.Say({Given(name), Words(run.view()), Words(ranges.view()), Given(r.journal)});
      return;
    }
    case Found::kRemoved:
      terminal.Say({Given(name), Words(": an earlier run was interrupted while it made this file: "
                                       "the part it wrote is removed")});
      return;
    case Found::kNotUsed:
      break;
  }
  std::string_view why = "it is not one this user may trust";
  switch (r.unused) {
    case Unused::kUntrusted:
      break;
    case Unused::kNotItsFile:
      why = "it is of a file that stood under this name before";
      break;
    case Unused::kWriterMayRun:
      why = "its writer may still be running, and no lock tells";
      break;
    case Unused::kUnlockable:
      why = "the file could not be locked";
      break;
    case Unused::kMadeFileHoldsMore:
      why = "the file it was making holds more than it wrote, and is left as it is";
      break;
  }
  terminal.Say(
      {Given(r.journal), Words(": the journal of an earlier run is not used: "), Words(why)});
}

// An earlier run's journal beside the destination or the source, dealt with before either is
// opened for the run: the bytes of a run that was all written stay, those of one that was not are
// put back. A file whose journal says something else changed it is not touched.
Outcome Recover(Session& s, Terminal& terminal) {
  const CopyRequest& req = s.request;
  WaitDisplay dest_wait{terminal, req.dest_file, {}};
  Watcher dest_watcher{OnRecoveryEvent, &dest_wait};
  Recovery dest = RecoverFile(req.dest_file, &dest_watcher);
  dest_wait.display.reset();
  s.dest_journal = dest.journal;
  TellRecovery(dest, req.dest_file, terminal);
  if (dest.found == Found::kRefused)
    s.dest_refused = Outcome::Because(Ending::kWriteFailed, Cause::kJournalKept, dest.error);
  WaitDisplay source_wait{terminal, req.source_file, {}};
  Watcher source_watcher{OnRecoveryEvent, &source_wait};
  Recovery source = RecoverFile(req.source_file, &source_watcher, &dest);
  source_wait.display.reset();
  TellRecovery(source, req.source_file, terminal);
  if (source.found == Found::kRefused)
    return Outcome::Because(Ending::kReadFailed, Cause::kJournalKept, source.error);
  return {};
}

// The source opened and its run taken (TakeStream). A stream source (a pipe, a FIFO, a character
// device) is opened for reading only, and its run is taken here, once: from now on the source is
// those bytes, from position 0, in memory or in a temporary file. Its progress is shown while a
// stream is read, and gone once it is taken.
Outcome TakeSource(Session& s, Terminal& terminal) {
  const CopyRequest& req = s.request;
  OpenedFile opened;
  if (!OpenSource(req.source_file, opened))
    return Outcome::System(Ending::kSourceUnopened, platform::LastError());
  {
    // The bytes a stream is read for, skipped ones included; unknown without a length, and where
    // the sum passes the largest count (a position past any stream's end).
    int64_t total =
        req.length > 0 && req.src_pos <= INT64_MAX - req.length ? req.src_pos + req.length : -1;
    Display reading{terminal, req.source_file, total};
    // A stream bound for a fresh destination goes straight into it, without a second copy. Only a
    // stream's: the name of a file source's destination is looked at once, when it is decided.
    bool fresh = opened.stream && !DestinationExists(req.dest_file);
    TakenSource taken =
        TakeStream(std::move(opened), req, reading.Watching(), fresh ? &s.dest : nullptr);
    s.source = std::move(taken.source);
    if (!taken.outcome.GoesOn())
      return taken.outcome;
  }
  if (!WriteLine(s.out, MsgBuffering, {req.source_file, s.source.size}))
    return Outcome::Ended(Ending::kUnformattable);
  return {};
}

// The destination, decided here once: an existing file opened, or one to make. Bytes that went
// into a fresh destination decided it already: a name taken meanwhile is found when it is given.
Outcome DecideDestination(Session& s) {
  const CopyRequest& req = s.request;
  if (s.dest.kind() != Destination::Kind::kToMake || !DestinationExists(req.dest_file))
    return {};
  OpenedFile& existing = s.dest.state.emplace<Destination::Existing>().opened;
  if (!OpenExistingFile(req.dest_file, existing))
    return Outcome::System(Ending::kDestUnopened, platform::LastError());
  if (!WriteLine(s.out, MsgBuffering, {req.dest_file, existing.size}))
    return Outcome::Ended(Ending::kUnformattable);
  return {};
}

// The plan, and before anything is asked or touched every message that may close the sequence
// formatted, the prompt last (it stays in `message_text` until it is asked).
Outcome Plan(Session& s) {
  const CopyRequest& req = s.request;
  const bool dest_exists = s.dest.Exists();
  s.plan = PlanSplice(req, s.source.start, s.source.size,
                      dest_exists ? s.dest.existing().device_size : -1);
  s.plan.durable = DurableAsked();
  if (!MessagesFit(s) ||
      (dest_exists && !FormatMessage(MsgOverwritePrompt,
                                     {req.dest_file, s.plan.length, s.plan.dst_pos}, message_text)))
    return Outcome::Ended(Ending::kUnformattable);
  // A device too small for the run is known now: nothing is asked, nothing written.
  if (!s.plan.fits_device)
    return Outcome::PastEnd(Cause::kPastDeviceEnd, static_cast<uint64_t>(s.plan.dest_end));
  return {};
}

// Told before the question, to a person at a terminal, where the run is to have a journal and
// none can stand beside the destination: a kill would leave the run partly written, and a run
// asked to outlast a power cut is refused. Where the journal is found missing only once it is
// made, the write-back tells it then.
void TellNoJournal(Session& s, Terminal& terminal) {
  if (!terminal.Present())
    return;
  const OpenedFile& dest = s.dest.existing();
  const std::string& name = s.request.dest_file;
  // A device never has one, and the preview says already that a run there, not kept, stays
  // partly written where it stops.
  if (dest.device)
    return;
  const platform::Relation relation = s.source.in_memory != nullptr
                                          ? platform::Relation::kDistinct
                                          : platform::Relate(s.source.file, dest.file);
  if (!RunNeedsJournal(s.plan, dest.size, s.source, relation) ||
      AtomicBlockFor(s.plan, dest.size, dest.file) > 0 ||
      platform::JournalMayStand(s.dest_journal, dest.file))
    return;
  terminal.Say({Given(name),
                Words(s.plan.durable ? ": no journal can stand beside it, so the run will be "
                                       "refused: SPLICANT_DURABLE=1 asks for one"
                                     : ": no journal can stand beside it, so a kill would leave "
                                       "the run partly written")});
  s.plan.no_journal_told = true;
}

// The question before an existing destination is overwritten, with what the run will change told
// first to a person at a terminal.
Outcome Ask(Session& s, Terminal& terminal) {
  TellPreview(s, terminal);
  TellNoJournal(s, terminal);
  // Standard output elsewhere (a file, /dev/null) while a person answers at a terminal: the
  // question shows there too, or the wait would look like a hang.
  bool on_stderr = !s.out.to_terminal && terminal.Present() && platform::StdinIsTerminal();
  // A person at a terminal who ends the wait with Ctrl-C is told that nothing was changed: the
  // interrupts are held back from the question on. Without a terminal to tell, one ends the
  // process at once, as it does before.
  Answer answer = ConfirmOverwrite(s.out, message_text.view(), on_stderr, terminal.Present());
  if (answer == Answer::kInterrupted) {
    SayInterruptedAtTheQuestion(s.request.dest_file, terminal, s.out.to_terminal || on_stderr);
    platform::ReleaseInterrupts();  // ends the process by the interrupt
  }
  return answer == Answer::kGoOn ? Outcome{} : Outcome::Ended(Ending::kDeclined);
}

// The run written into the destination, its progress shown.
Outcome WriteRun(Session& s, Terminal& terminal) {
  Display writing{terminal, s.request.dest_file, s.plan.length};
  WriteBackResult written = WriteBack(s.plan, s.source, std::move(s.dest), writing.Watching());
  s.size_after = written.size_after;
  return written.outcome;
}

// The stages in order, up to the first that does not go on.
Outcome Stages(Session& s, Terminal& terminal, int argc, char** argv) {
  Outcome ended = ReadRequest(s, terminal, argc, argv);
  if (ended.GoesOn())
    ended = Recover(s, terminal);
  if (ended.GoesOn())
    ended = TakeSource(s, terminal);
  if (ended.GoesOn())
    ended = DecideDestination(s);
  if (ended.GoesOn() && !s.dest_refused.GoesOn())
    ended = s.dest_refused;
  if (ended.GoesOn())
    ended = Plan(s);
  if (ended.GoesOn() && s.dest.Exists())
    ended = Ask(s, terminal);
  if (ended.GoesOn())
    ended = WriteRun(s, terminal);
  return ended;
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
  Session s{out, {}, {}, {}, {}, 0, {}, {}};
  Terminal terminal;
  Outcome outcome;
  try {
    outcome = Stages(s, terminal, argc, argv);
  } catch (const std::bad_alloc&) {
    outcome = Outcome::Ended(Ending::kOutOfMemory);
  }
  // The files are closed before the last text goes out.
  s.source = {};
  s.dest.state = Destination::ToMake{};
  SayWhy(s.request, terminal, outcome);
  int status = Finish(s, outcome);
  // An interrupt that came once the run was committed ends the process now, after the success
  // was told.
  platform::ReleaseInterrupts();
  return status;
}
