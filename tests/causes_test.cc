// The words of why a file could not be opened, read or written: each cause, and the clauses that
// the system's facts add or leave out, as the parts of the line a person at a terminal is told.
#include "causes.h"

#include <gtest/gtest.h>

#include <string>

#include "ending.h"
#include "screen_text.h"

namespace {

// The parts one after another, each given text (a name, a directory, which the screen escapes
// and shortens) in brackets.
std::string Shown(const CauseLine& line) {
  // Neighbouring plain parts run together, so a row fixes the words and which of them are given,
  // not where the plain text is split. Two given parts in a row would read "[a][b]", so a quoted
  // path within one pair of brackets is a single part, its quotes included.
  std::string shown;
  for (const ScreenPart& part : line.view())
    if (part.given)
      shown.append("[").append(part.text).append("]");
    else
      shown.append(part.text);
  // A line with no parts gives the empty string, which is what the row without a cause expects.
  return shown;
}

// Rows hand over the system's words ready-made in the facts. Where the outcome carries an error
// number too, the two must belong together: 28 with these words, 27 and 13 with the two below.
constexpr std::string_view kNoSpace = "No space left on device";
// Rows with these words also set too_large, as the file-size limit is named only for a failure of
// that kind: the first row with 28 has a limit of 4096 too, yet its line ends at the system's
// words.
constexpr std::string_view kTooLarge = "File too large";
// Serves both as the reason a file could not be opened and as the reason a place for the kept
// bytes was turned down.
constexpr std::string_view kDenied = "Permission denied";

// The same outcome with other facts can give another line: of the two rows with kWriteFailed and
// 27, the one with a limit of 4096 gets a clause about it and the one with -1 does not.
struct Row {
  // Printed when the lines differ. All rows run in one test, so this alone tells which of them
  // failed.
  const char* name;
  // Whether an error number is given matters beyond the words: kNotKept with 28 ends in the
  // system's words, while without a number the words "Success" are passed over for "not enough
  // memory".
  Outcome outcome;
  // Some rows set a fact that must not show: source_readable is true for a refused destination,
  // and its line still gives no hint. The size limit is in bytes, with -1 for none. tried_count
  // says how many entries of tried are filled; 0 gives "no temporary file could be made".
  CauseFacts facts;
  // Offsets are expected in hexadecimal with capital digits, sizes in decimal: a run ending at
  // 0x2000 is past a limit of 4096 bytes.
  std::string line;
};

// Two clauses need several conditions at once. The limit is named when the file is too large, a
// limit is set and the failure came from writing: kWriteFailed, or kReadFailed with kScratch,
// where a stream's bytes were being stored. A plain read with the same facts gets none. The hint
// to use cat needs both kSourceUnopened and a source that can be read.
TEST(DescribeCause, SaysEachCauseWithTheClausesItsFactsCallFor) {
  // kNowhereToKeep lists the tried places in order, each with its own words, and a variable in
  // parentheses only where one is given; kKeepingFailed names the single place in made and uses
  // the words of the facts. kScratch puts the scratch directory where the file's name would stand.
  // A kept journal's line ends in an rm command only if its path is known. The path is in single
  // quotes, with a quote inside it written as '\'' so that the shell reads one word, and the --
  // keeps rm from taking it for an option.
  const Row rows[] = {
      {.name = "no cause, no line",
       .outcome = Outcome::Ended(Ending::kWriteFailed),
       .facts = {.name = "dest.img", .words = kNoSpace},
       .line = ""},
      {.name = "the system's words",
       .outcome = Outcome::System(Ending::kWriteFailed, 28),
       .facts = {.name = "dest.img", .words = kNoSpace, .size_limit = 4096},
       .line = "[dest.img]: No space left on device"},
      {.name = "a write past the file-size limit names it",
       .outcome = Outcome::System(Ending::kWriteFailed, 27),
       .facts = {.name = "dest.img", .words = kTooLarge, .size_limit = 4096, .too_large = true},
       .line = "[dest.img]: File too large; this process may write files of at most 4096 bytes "
               "(ulimit -f)"},
      {.name = "a file too large with no limit set names none",
       .outcome = Outcome::System(Ending::kWriteFailed, 27),
       .facts = {.name = "dest.img", .words = kTooLarge, .size_limit = -1, .too_large = true},
       .line = "[dest.img]: File too large"},
      {.name = "a read never meets the file-size limit",
       .outcome = Outcome::System(Ending::kReadFailed, 27),
       .facts = {.name = "source.bin", .words = kTooLarge, .size_limit = 4096, .too_large = true},
       .line = "[source.bin]: File too large"},
      {.name = "a readable source refused is told how to give it as a stream",
       .outcome = Outcome::System(Ending::kSourceUnopened, 13),
       .facts = {.name = "it's mine.bin", .words = kDenied, .source_readable = true},
       .line = "[it's mine.bin]: Permission denied; the source is opened for writing too: in bash, "
               "zsh or ksh give it as <(cat ['it'\\''s mine.bin'])"},
      {.name = "a source that cannot be read either gets no hint",
       .outcome = Outcome::System(Ending::kSourceUnopened, 13),
       .facts = {.name = "source.bin", .words = kDenied, .source_readable = false},
       .line = "[source.bin]: Permission denied"},
      {.name = "a destination refused gets no hint for a source",
       .outcome = Outcome::System(Ending::kDestUnopened, 13),
       .facts = {.name = "dest.img", .words = kDenied, .source_readable = true},
       .line = "[dest.img]: Permission denied"},
      {.name = "past the largest file",
       .outcome = Outcome::PastEnd(Cause::kPastLargestFile, 0x100000000000),
       .facts = {.name = "dest.img"},
       .line = "[dest.img]: the run would end at 0x100000000000, past the largest file this file "
               "system holds"},
      {.name = "past the file-size limit",
       .outcome = Outcome::PastEnd(Cause::kPastSizeLimit, 0x2000),
       .facts = {.name = "dest.img", .size_limit = 4096},
       .line = "[dest.img]: the run would end at 0x2000, past the largest file this process may "
               "write, 4096 bytes (ulimit -f)"},
      {.name = "past the end of the device",
       .outcome = Outcome::PastEnd(Cause::kPastDeviceEnd, 0x1F4000),
       .facts = {.name = "/dev/loop7"},
       .line = "[/dev/loop7]: the run would end at 0x1F4000, past the end of the device"},
      {.name = "replaced at the question",
       .outcome = Outcome::Because(Ending::kWriteFailed, Cause::kReplaced),
       .facts = {.name = "dest.img"},
       .line = "[dest.img]: renamed or replaced while the question was open"},
      {.name = "cut short",
       .outcome = Outcome::CutShort(1536),
       .facts = {.name = "dest.img"},
       .line = "[dest.img]: another program cut it to 1536 bytes while the run was written"},
      {.name = "the fresh name taken while written",
       .outcome = Outcome::Because(Ending::kWriteFailed, Cause::kNameTaken),
       .facts = {.name = "new.img"},
       .line = "[new.img]: another file took this name while the run was written"},
      {.name = "the fresh name taken first",
       .outcome = Outcome::Because(Ending::kDestUnopened, Cause::kNameTakenFirst),
       .facts = {.name = "new.img"},
       .line = "[new.img]: another file took this name before it was made"},
      {.name = "the fresh name a directory's",
       .outcome = Outcome::Because(Ending::kDestUnopened, Cause::kIsDirectory),
       .facts = {.name = "new.img"},
       .line = "[new.img]: is a directory"},
      {.name = "the source shrank",
       .outcome = Outcome::Because(Ending::kReadFailed, Cause::kSourceShrank),
       .facts = {.name = "source.bin"},
       .line = "[source.bin]: no longer holds the whole run"},
      {.name = "not kept, with the system's words",
       .outcome = Outcome::Because(Ending::kWriteFailed, Cause::kNotKept, 28),
       .facts = {.name = "dest.img", .words = kNoSpace},
       .line =
           "[dest.img]: the bytes the run would replace could not be kept, so none was written: "
           "No space left on device"},
      {.name = "not kept for want of memory",
       .outcome = Outcome::Because(Ending::kWriteFailed, Cause::kNotKept),
       .facts = {.name = "dest.img", .words = "Success"},
       .line =
           "[dest.img]: the bytes the run would replace could not be kept, so none was written: "
           "not enough memory"},
      {.name = "the journal failed",
       .outcome = Outcome::Because(Ending::kWriteFailed, Cause::kJournalFailed, 28),
       .facts = {.name = "dest.img", .words = kNoSpace},
       .line = "[dest.img]: the journal of the bytes the run would replace could not be written "
               "beside it, so none was written: No space left on device"},
      {.name = "no journal where durability is asked for",
       .outcome = Outcome::Because(Ending::kWriteFailed, Cause::kNoJournal),
       .facts = {.name = "dest.img"},
       .line = "[dest.img]: no journal of the bytes the run would replace can stand beside it, "
               "which SPLICANT_DURABLE=1 asks for, so none was written"},
      {.name = "nowhere to keep, no place tried",
       .outcome = Outcome::Because(Ending::kWriteFailed, Cause::kNowhereToKeep),
       .facts = {.name = "dest.img", .tried_count = 0},
       .line =
           "[dest.img]: the bytes the run would replace could not be kept, so none was written: "
           "no temporary file could be made"},
      {.name = "nowhere to keep, one place chosen by a variable",
       .outcome = Outcome::Because(Ending::kWriteFailed, Cause::kNowhereToKeep),
       .facts = {.name = "dest.img",
                 .tried = {{.directory = "/scratch", .variable = "$TMPDIR", .words = kDenied}},
                 .tried_count = 1},
       .line =
           "[dest.img]: the bytes the run would replace could not be kept, so none was written: "
           "[/scratch] ($TMPDIR): Permission denied"},
      {.name = "nowhere to keep, several places",
       .outcome = Outcome::Because(Ending::kWriteFailed, Cause::kNowhereToKeep),
       .facts = {.name = "dest.img",
                 .tried = {{.directory = "/scratch", .variable = "$TMPDIR", .words = kDenied},
                           {.directory = "/mnt/images", .words = kNoSpace},
                           {.directory = "/tmp", .words = "Read-only file system"}},
                 .tried_count = 3},
       .line =
           "[dest.img]: the bytes the run would replace could not be kept, so none was written: "
           "[/scratch] ($TMPDIR): Permission denied; [/mnt/images]: No space left on device; "
           "[/tmp]: Read-only file system"},
      {.name = "the keeping file failed, in a place a variable chose",
       .outcome = Outcome::Because(Ending::kWriteFailed, Cause::kKeepingFailed, 28),
       .facts = {.name = "dest.img",
                 .words = kNoSpace,
                 .made = {.directory = "/scratch", .variable = "$TMPDIR"}},
       .line =
           "[dest.img]: the bytes the run would replace could not be kept, so none was written: "
           "[/scratch] ($TMPDIR): No space left on device"},
      {.name = "the keeping file failed, beside the destination",
       .outcome = Outcome::Because(Ending::kWriteFailed, Cause::kKeepingFailed, 28),
       .facts = {.name = "dest.img", .words = kNoSpace, .made = {.directory = "/mnt/images"}},
       .line =
           "[dest.img]: the bytes the run would replace could not be kept, so none was written: "
           "[/mnt/images]: No space left on device"},
      {.name = "a stream's bytes found no room",
       .outcome = Outcome::Because(Ending::kReadFailed, Cause::kScratch, 28),
       .facts = {.name = "/dev/stdin",
                 .words = kNoSpace,
                 .scratch_directory = "/var/tmp",
                 .scratch_variable = "$TMPDIR"},
       .line = "[/var/tmp] ($TMPDIR): No space left on device"},
      {.name = "a stream's bytes past the file-size limit",
       .outcome = Outcome::Because(Ending::kReadFailed, Cause::kScratch, 27),
       .facts = {.name = "/dev/stdin",
                 .words = kTooLarge,
                 .size_limit = 1048576,
                 .too_large = true,
                 .scratch_directory = "/var/tmp",
                 .scratch_variable = "$TMPDIR"},
       .line = "[/var/tmp] ($TMPDIR): File too large; this process may write files of at most "
               "1048576 bytes (ulimit -f)"},
      {.name = "a journal kept beside a file something else changed says how to remove it",
       .outcome = Outcome::Because(Ending::kWriteFailed, Cause::kJournalKept),
       .facts = {.name = "dest.img", .journal = "/data/.it's.splicant-journal"},
       .line = "[dest.img]: something other than an earlier run changed it since that run was "
               "interrupted; its journal is kept: once the file holds what it should, remove it "
               "to go on: rm -- ['/data/.it'\\''s.splicant-journal']"},
      {.name = "a journal kept where its bytes could not be put back gives the system's words",
       .outcome = Outcome::Because(Ending::kReadFailed, Cause::kJournalKept, 28),
       .facts = {.name = "source.bin",
                 .words = kNoSpace,
                 .journal = "/data/.source.bin.splicant-journal"},
       .line = "[source.bin]: an earlier run's bytes could not be put back: No space left on "
               "device; its journal is kept: once the file holds what it should, remove it to go "
               "on: rm -- ['/data/.source.bin.splicant-journal']"},
      {.name = "a journal kept without a path to name",
       .outcome = Outcome::Because(Ending::kWriteFailed, Cause::kJournalKept),
       .facts = {.name = "dest.img"},
       .line = "[dest.img]: something other than an earlier run changed it since that run was "
               "interrupted; its journal is kept"},
  };
  // One object serves all rows, so each call has to replace what the one before left: parts
  // remaining from a long line would show in a shorter one after it.
  static CauseLine line;
  for (const Row& row : rows) {
    DescribeCause(row.outcome, row.facts, line);
    // The whole line is compared, so a clause too many fails just as a missing one does. EXPECT
    // lets the rows after a failure still run.
    EXPECT_EQ(Shown(line), row.line) << row.name;
  }
}

}  // namespace
