/*
 * Carries one copy from the argument texts to the exit status. `Sequence` loads the source image,
 * loads or makes the destination image, splices the run into it, asks before overwriting, and
 * calls `WriteBack` last. The stages share one `Run`, and a fault recorded there outlives it:
 * `RunSplicant` reports it and turns the status to failed, whatever `Sequence` returned.
 */
#include "run.h"

#include <new>
#include <optional>

#include "arguments.h"
#include "image.h"
#include "platform/platform.h"
#include "transfer.h"

namespace {

// Everything one run holds; released when the run ends, however it ends.
struct Run {
  OutputChannel& out;
  CopyRequest request;
  FileImage source;
  FileImage dest;
  bool dest_exists = false;
  // Shared by both loads and the write-back, so each message that quotes it is written before the
  // next stage starts.
  int64_t transfer_count = 0;
  std::optional<Fault> fault;
};

// Writes one catalogue entry, with or without a line end. A message too long to format is not
// written; the run records the fault and must end.
bool Write(Run& run, std::string_view templ, std::initializer_list<MessageArg> args,
           bool line_end = true) {
  FormattedMessage text;
  if (!FormatMessage(templ, args, text)) {
    run.fault = ConvertFault(reinterpret_cast<const void*>(&FormatMessage));
    return false;
  }
  Put(run.out, text.view());
  if (line_end)
    Put(run.out, kLineEnd);
  return true;
}

// The result of `Write` can be ignored: the status is a failure either way, and a fault it records
// is still reported.
int Failed(Run& run, std::string_view templ, const std::string& name) {
  Write(run, templ, {name});
  return kExitFailed;
}

int Sequence(Run& run, const std::vector<std::string>& args) {
  ArgumentTexts texts = ReadArguments(args);
  if (!texts.Complete()) {
    Put(run.out, UsageText);
    Put(run.out, kLineEnd);
    return kExitDone;
  }
  CopyRequest& req = run.request;
  req = BuildRequest(texts);

  if (!LoadImage(req.source_file, kNotDestination, 0, run.source, run.transfer_count)) {
    // Should this message fail to format, the recorded fault overrides the kExitDone returned
    // below.
    Write(run, MsgOpenError, {req.source_file});
    return kExitDone;
  }
  if (!Write(run, MsgBuffering, {req.source_file, run.transfer_count}))
    return kExitFailed;

  // Needs the source's size, so it comes after the load; the destination's load and image size in
  // turn need this length.
  int64_t length = RunLength(req.length, run.source.size, req.src_pos);

  if (DestinationExists(req.dest_file)) {
    if (!LoadImage(req.dest_file, req.dst_pos, length, run.dest, run.transfer_count)) {
      Write(run, MsgOpenError, {req.dest_file});
      return kExitDone;
    }
    if (!Write(run, MsgBuffering, {req.dest_file, run.transfer_count}))
      return kExitFailed;
    run.dest_exists = true;
  } else {
    run.dest = FreshImage(DestinationImageSize(0, req.dst_pos, length));
  }

  // Changes the image only: a declined overwrite returns before `WriteBack`, and the splice is
  // dropped with `run`.
  Splice(run.source, req.src_pos, run.dest, req.dst_pos, length);

  if (run.dest_exists) {
    if (!Write(run, MsgOverwritePrompt, {req.dest_file, length, int64_t{req.dst_pos}}, false)) {
      return kExitFailed;
    }
    // The question must be readable, on a pipe too, before the answer is awaited.
    PassOn(run.out);
    if (!ConfirmOverwrite()) {
      Write(run, MsgAborted, {});
      return kExitDone;
    }
  }

  switch (WriteBack(req.dest_file, run.dest, run.transfer_count)) {
    case CopyResult::kDone:
      Write(run, MsgWriting, {run.transfer_count, req.dest_file});
      return kExitDone;
    case CopyResult::kReadFailed:
      return Failed(run, MsgReadError, req.source_file);
    case CopyResult::kWriteFailed:
      return Failed(run, MsgWriteError, req.dest_file);
    case CopyResult::kOutOfMemory:
      run.fault = OutOfMemoryFault(reinterpret_cast<const void*>(&CopyRun));
      return kExitFailed;
  }
  // Reached only if the result is none of the values listed above.
  return kExitFailed;
}

}  // namespace

int RunSplicant(int argc, char** argv, OutputChannel& out) {
  int status = kExitFailed;
  std::optional<Fault> fault;
  {
    Run run{out, {}, {}, {}, false, 0, std::nullopt};
    try {
      status = Sequence(run, platform::CommandLineArguments(argc, argv));
    } catch (const std::bad_alloc&) {
      // Catches exhaustion in fetching the arguments as well as in any stage; `status` still holds
      // kExitFailed.
      run.fault = OutOfMemoryFault(reinterpret_cast<const void*>(&RunSplicant));
    }
    // Copied out because `run` is destroyed at the closing brace.
    fault = run.fault;
  }  // the run's files are closed here, before the last text goes out
  if (fault) {
    FaultReport report;
    FormatFaultReport(*fault, platform::ModuleName(), report);
    Put(out, report.view());
    status = kExitFailed;
  }
  PassOn(out);
  return status;
}
