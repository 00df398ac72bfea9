#include "sequence.h"

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "arguments.h"
#include "command_line.h"
#include "confirm.h"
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

// How a sequence ends. Each has its last message and exit status, given in Finish.
enum class Ending {
  kUsage,
  kSourceUnopened,
  kDestUnopened,
  kDeclined,
  kWritten,
  kReadFailed,
  kWriteFailed,
  kOutOfMemory,
  kUnformattable,
};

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

// Writes one catalogue entry and a line end. False, with nothing written, when the message is
// too long to format.
bool WriteLine(OutputChannel& out, std::string_view templ, std::initializer_list<MessageArg> args) {
  FormattedMessage text;
  if (!FormatMessage(templ, args, text))
    return false;
  Put(out, text.view());
  Put(out, kLineEnd);
  return true;
}

// The progress of the copy, on standard error only when that is a terminal. Whether it is, is
// asked only once a line is due, so that a short copy makes no call for it.
struct ProgressDisplay {
  ProgressMeter meter;
  int terminal = -1;  // not asked yet
};

void ShowProgress(void* context, int64_t done) {
  auto& display = *static_cast<ProgressDisplay*>(context);
  if (display.terminal == 0)
    return;
  std::optional<std::string> line =
      ProgressUpdate(display.meter, done, platform::MonotonicSeconds());
  if (!line)
    return;
  if (display.terminal < 0)
    display.terminal = platform::StderrIsTerminal() ? 1 : 0;
  if (display.terminal == 0) {
    display.meter.width = 0;  // nothing shown, nothing to erase
    return;
  }
  platform::WriteStderr(line->data(), line->size());
}

// The messages that may close the sequence once the destination is touched, formatted with the
// longest numbers they can hold. (The prompt comes before anything is touched, and is checked
// when it is shown.)
bool ClosingMessagesFit(const CopyRequest& req) {
  constexpr int64_t kLongest = INT64_MAX;
  FormattedMessage text;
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

Ending Stages(Session& s, int argc, char** argv) {
  ArgumentTexts texts = ReadArguments(CommandLineArguments(argc, argv));
  if (!texts.Complete())
    return Ending::kUsage;
  const CopyRequest& req = s.request = BuildRequest(texts);

  // A stream source (a pipe, a FIFO, a character device) is opened for reading only, and its run
  // is taken here, once: from now on the source is those bytes, from position 0 (the request and
  // the source's size say so), in memory or in a temporary file.
  if (!OpenSource(req.source_file, s.source))
    return Ending::kSourceUnopened;
  switch (TakeStream(s.source, s.request, s.stream)) {
    case TakeResult::kDone:
      break;
    case TakeResult::kReadFailed:
      return Ending::kReadFailed;
    case TakeResult::kOutOfMemory:
      return Ending::kOutOfMemory;
  }
  if (!WriteLine(s.out, MsgBuffering, {req.source_file, s.source.size}))
    return Ending::kUnformattable;

  bool dest_exists = DestinationExists(req.dest_file);
  if (dest_exists) {
    if (!OpenExistingFile(req.dest_file, s.dest))
      return Ending::kDestUnopened;
    if (!WriteLine(s.out, MsgBuffering, {req.dest_file, s.dest.size}))
      return Ending::kUnformattable;
  }
  s.plan = PlanSplice(req, s.source.size, dest_exists);
  // Every message still to come must fit before anything is asked or touched: a name too long
  // for the closing message must not end the sequence after the destination was written.
  if (!ClosingMessagesFit(req))
    return Ending::kUnformattable;

  if (dest_exists) {
    switch (ConfirmOverwrite(s.out, req.dest_file, s.plan.length, s.plan.dst_pos)) {
      case Answer::kGoOn:
        break;
      case Answer::kDeclined:
        return Ending::kDeclined;
      case Answer::kPromptTooLong:
        return Ending::kUnformattable;
    }
  }

  ProgressDisplay display;
  display.meter.total = s.plan.length;
  display.meter.start = platform::MonotonicSeconds();
  CopyProgress progress{ShowProgress, &display};
  // A stream's bytes held in memory are copied from there.
  WriteBackOutcome written =
      WriteBack(s.plan, req.dest_file, s.source.file, s.dest.file, &progress, s.stream.Held());
  std::string erase = ProgressErase(display.meter);
  if (!erase.empty())
    platform::WriteStderr(erase.data(), erase.size());
  // An interrupt caught during the write-back ends the process here, as it would have at once,
  // now that what was done is undone.
  platform::ReleaseInterrupts();
  s.size_after = written.size_after;
  switch (written.result) {
    case CopyResult::kDone:
      return Ending::kWritten;
    case CopyResult::kReadFailed:
      return Ending::kReadFailed;
    case CopyResult::kWriteFailed:
    case CopyResult::kInterrupted:
      return Ending::kWriteFailed;
    case CopyResult::kOutOfMemory:
      return Ending::kOutOfMemory;
  }
  return Ending::kWriteFailed;
}

// The one place where an ending becomes its last message and the exit status.
int Finish(const Session& s, Ending ending) {
  const CopyRequest& req = s.request;
  std::optional<Fault> fault;
  int status = kExitDone;
  bool fits = true;
  switch (ending) {
    case Ending::kUsage:
      Put(s.out, UsageText);
      Put(s.out, kLineEnd);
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
      fits = WriteLine(s.out, MsgWriteError, {req.dest_file});
      status = kExitFailed;
      break;
    case Ending::kOutOfMemory:
      fault = OutOfMemoryFault();
      break;
    case Ending::kUnformattable:
      fits = false;
      break;
  }
  if (!fits)
    fault = ConvertFault();
  if (fault) {
    FaultReport report;
    FormatFaultReport(*fault, platform::ModuleName(), report);
    Put(s.out, report.view());
    status = kExitFailed;
  }
  PassOn(s.out);
  return status;
}

}  // namespace

int SplicantMain(int argc, char** argv, OutputChannel& out) {
  Session s{out, {}, {}, {}, {}, {}, 0};
  Ending ending;
  try {
    ending = Stages(s, argc, argv);
  } catch (const std::bad_alloc&) {
    ending = Ending::kOutOfMemory;
  }
  // The files are closed before the last text goes out.
  s.source.file.Close();
  s.dest.file.Close();
  return Finish(s, ending);
}
