#include "causes.h"

namespace {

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

// What follows a keeping place's directory on its line: the variable that chose it, where one
// did, and the system's words for what went wrong there.
void AddPlaceReason(FixedText<320>& reason, const CausePlace& place, std::string_view words) {
  reason.Clear();
  if (!place.variable.empty()) {
    reason.Add(" (");
    reason.Add(place.variable);
    reason.Add(")");
  }
  reason.Add(": ");
  reason.Add(words);
}

constexpr std::string_view kNoneWritten =
    ": the bytes the run would replace could not be kept, so none was written: ";

}  // namespace

void DescribeCause(const Outcome& outcome, const CauseFacts& facts, CauseLine& line) {
  line.count = 0;
  auto add = [&line](ScreenPart part) {
    if (line.count < CauseLine::kMostParts)
      line.parts[line.count++] = part;
  };
  FixedText<512>& text = line.text;
  text.Clear();
  switch (outcome.cause) {
    case Cause::kNone:
      return;
    case Cause::kSystem:
    case Cause::kScratch: {
      text.Add(facts.words);
      // Readable but not writable: the refusal is of the writing, which is not what a source
      // seems to need; a stream is only read, and a shell makes one of the file.
      if (outcome.ending == Ending::kSourceUnopened && facts.source_readable) {
        text.Add("; the source is opened for writing too");
        if (QuoteForShell(facts.name, line.quoted)) {
          text.Add(": in bash, zsh or ksh give it as <(cat ");
          for (ScreenPart part : {Given(facts.name), Words(": "), Words(text.view()),
                                  Given(line.quoted.view()), Words(")")})
            add(part);
          return;
        }
      }
      // A file grown past the limit the process was started with, not past what its file system
      // holds: only a write meets that limit, so a failure to open or read never names it.
      bool writing = outcome.ending == Ending::kWriteFailed || outcome.cause == Cause::kScratch;
      if (writing && facts.size_limit >= 0 && facts.too_large) {
        text.Add("; this process may write files of at most ");
        text.AddDecimal(facts.size_limit);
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
        text.AddDecimal(facts.size_limit);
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
    case Cause::kJournalKept:
      // The journal is the tool's own record of what the earlier run found: the tool never
      // drops it on its own, and says how a person who has looked does.
      text.Add(outcome.error != 0 ? "an earlier run's bytes could not be put back: "
                                  : "something other than an earlier run changed it since that "
                                    "run was interrupted");
      if (outcome.error != 0)
        text.Add(facts.words);
      if (facts.journal.empty() || !QuoteForShell(facts.journal, line.quoted)) {
        text.Add("; its journal is kept");
        break;
      }
      text.Add(
          "; its journal is kept: once the file holds what it should, remove it to go on: "
          "rm -- ");
      for (ScreenPart part :
           {Given(facts.name), Words(": "), Words(text.view()), Given(line.quoted.view())})
        add(part);
      return;
    case Cause::kNotKept:
      text.Add(kNoneWritten.substr(2));
      text.Add(outcome.error != 0 ? facts.words : "not enough memory");
      break;
    case Cause::kNowhereToKeep:
      // Each place tried, a directory named as given, with the reason it refused.
      add(Given(facts.name));
      add(Words(kNoneWritten));
      if (facts.tried_count == 0)
        add(Words("no temporary file could be made"));
      for (int i = 0; i < facts.tried_count && i < CauseFacts::kMostPlaces; ++i) {
        const CausePlace& tried = facts.tried[i];
        FixedText<320>& reason = line.reasons[i];
        AddPlaceReason(reason, tried, tried.words);
        if (i + 1 < facts.tried_count)
          reason.Add("; ");
        add(Given(tried.directory));
        add(Words(reason.view()));
      }
      return;
    case Cause::kJournalFailed:
      text.Add(
          "the journal of the bytes the run would replace could not be written beside it, "
          "so none was written: ");
      text.Add(facts.words);
      break;
    case Cause::kNoJournal:
      text.Add(
          "no journal of the bytes the run would replace can stand beside it, which "
          "SPLICANT_DURABLE=1 asks for, so none was written");
      break;
    case Cause::kKeepingFailed:
      // The place the temporary file was made in is what filled up or failed, not the
      // destination: it is named, as a place that refused one is.
      AddPlaceReason(line.reasons[0], facts.made, facts.words);
      for (ScreenPart part : {Given(facts.name), Words(kNoneWritten), Given(facts.made.directory),
                              Words(line.reasons[0].view())})
        add(part);
      return;
  }
  // A stream's bytes that found no room in a temporary file: the directory is named, and how to
  // choose another.
  if (outcome.cause == Cause::kScratch) {
    for (ScreenPart part : {Given(facts.scratch_directory), Words(" ("),
                            Words(facts.scratch_variable), Words("): "), Words(text.view())})
      add(part);
    return;
  }
  for (ScreenPart part : {Given(facts.name), Words(": "), Words(text.view())})
    add(part);
}
