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

void SayInterruptedAtTheQuestion(const std::string& dest_name, Terminal& terminal,
                                 bool after_prompt) {
  if (!terminal.Present())
    return;
  if (after_prompt)
    terminal.Write("\n");
  terminal.Say(dest_name, "interrupted at the question; nothing was changed");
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
  static std::string journal;
  if (outcome.cause == Cause::kJournalKept) {
    journal = platform::JournalPathFor(std::string(facts.name));
    facts.journal = journal;
  }
  static CauseLine line;
  DescribeCause(outcome, facts, line);
  terminal.Say(line.view());
}
