// What a run does, seen from outside, with a journal an earlier run left beside its destination
// or its source: the real binary, through pipes and a pseudo-terminal, with journals planted as
// the earlier run's writer writes them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dialogue.h"
#include "journal.h"
#include "journal_writer.h"
#include "process.h"
#include "scratch.h"

namespace {

constexpr uid_t kNobody = 65534;

// The destination and the source: each four blocks and a bit, the earlier runs two blocks and a
// bit inside them.
const std::string kOld = Pattern(4 * 4096 + 300);
const std::string kSource = std::string(4 * 4096 + 300, 's');
const PlantedRun kRun{1000, std::string(2 * 4096 + 200, 'N')};
// The first piece of the run written: up to the first block's end.
constexpr size_t kFirstPiece = 4096 - 1000;
const PlantedRun kGrowing{3 * 4096 + 100, std::string(3 * 4096, 'G')};
const std::string kJournal = ".target.bin.splicant-journal";

struct Row {
  const char* name;
  // Sets the scratch directory up: target.bin, source.bin, patch.bin and the journals.
  std::function<void(const fs::path& dir)> set_up;
  std::vector<std::string> args = {"patch.bin", "0", "target.bin", "200"};
  std::string input = "n\n";
  uid_t uid = 0;
  rlim_t file_size_limit = RLIM_INFINITY;
  // Standard output, byte for byte, and the exit status.
  std::string out;
  int status = 0;
  // What the files hold afterwards; empty: as the set-up left them.
  std::optional<std::string> target = std::nullopt;
  std::optional<std::string> source = std::nullopt;
  // The journals left beside the files afterwards.
  std::vector<std::string> journals = {};
  // What a terminal's standard error is told, unfolded: each of these, once.
  std::vector<std::string> told = {};
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

// The usual files, the earlier run over target.bin planted, and `done` bytes of it written.
void Usual(const fs::path& dir) {
  WriteFile(dir / "target.bin", kOld);
  WriteFile(dir / "source.bin", kSource);
  WriteFile(dir / "patch.bin", kPatch);
}

std::string PlantOverTarget(const fs::path& dir, const PlantedRun& run, size_t done,
                            bool grown = true) {
  std::string journal = PlantJournal(dir / "target.bin", run);
  WriteRunPart(dir / "target.bin", run, done, grown);
  return journal;
}

void PartlyWritten(const fs::path& dir) {
  Usual(dir);
  PlantOverTarget(dir, kRun, kFirstPiece);
}

// Another program wrote inside the run since.
void ChangedInsideTheRun(const fs::path& dir) {
  PartlyWritten(dir);
  std::string bytes = ReadFile(dir / "target.bin");
  bytes[5000] = '!';
  WriteFile(dir / "target.bin", bytes);
}

const std::string kRefusedTold =
    "splicant: target.bin: an earlier run was interrupted: its 8392 bytes at hex 3E8 are not put "
    "back: something else changed hex 1000 to 1FFF since; nothing is changed, and its journal is "
    "kept: ./" +
    kJournal;
const std::string kDeclined = Buffering("patch.bin", 64) + Buffering("target.bin", kOld.size()) +
                              Prompt("target.bin", 64, 512) + kAborted;
const std::string kPutBackTold =
    "splicant: target.bin: an earlier run was interrupted: its 8392 bytes at hex 3E8 are put back";
const std::string kNotUsedTold =
    "splicant: ./" + kJournal + ": the journal of an earlier run is not used: ";

// The earlier run was making target.bin, which did not exist, under its own name: its journal
// written up to `stage` without the file's identity, and then, where `done` is not negative, the
// file made and the first `done` bytes of its run written.
const PlantedRun kMaking{1000, std::string(2 * 4096 + 200, 'M'), journal::kFileDidNotExist, false};
void MadeUnderItsName(const fs::path& dir, JournalStage stage, int done) {
  WriteFile(dir / "source.bin", kSource);
  WriteFile(dir / "patch.bin", kPatch);
  WriteFile(dir / "target.bin", "");
  PlantJournal(dir / "target.bin", kMaking, stage);
  if (done < 0)
    fs::remove(dir / "target.bin");
  else
    WriteRunPart(dir / "target.bin", kMaking, static_cast<size_t>(done));
}
// What the run then makes: the patch at 0x200 of a file that did not exist.
const std::string kMadeTarget = std::string(0x200, '\0') + kPatch;
const std::string kMade = Buffering("patch.bin", 64) + Writing(0x200 + 64, "target.bin");
const std::string kMadeRemovedTold =
    "splicant: target.bin: an earlier run was interrupted while it made this file: the part it "
    "wrote is removed";

std::vector<Row> Rows() {
  const std::string partly = WithRun(kOld, kRun, kFirstPiece);
  return {
      {.name = "PutBackBeforeTheQuestion",
       .set_up = PartlyWritten,
       .out = kDeclined,
       .target = kOld,
       .told = {kPutBackTold}},
      {.name = "GrowthCutBackBeforeTheDestinationIsLookedAt",
       .set_up =
           [](const fs::path& dir) {
             Usual(dir);
             PlantOverTarget(dir, kGrowing, 4096 - 100);
           },
       .out = kDeclined,
       .target = kOld,
       .told = {"splicant: target.bin: an earlier run was interrupted: its 12288 bytes at hex 3064 "
                "are put back, and the file is cut back to 16684 bytes"}},
      {.name = "WholeRunStays",
       .set_up =
           [](const fs::path& dir) {
             Usual(dir);
             PlantOverTarget(dir, kRun, kRun.bytes.size());
           },
       .out = kDeclined,
       .target = WithRun(kOld, kRun, kRun.bytes.size()),
       .told = {"splicant: target.bin: an earlier run was interrupted: its 8392 bytes at hex 3E8 "
                "were all written, and stay"}},
      // Something else wrote inside the run: the destination is looked at, never asked about.
      {.name = "DestinationChangedInsideTheRunIsRefused",
       .set_up = ChangedInsideTheRun,
       .out = Buffering("patch.bin", 64) + Buffering("target.bin", kOld.size()) +
              WriteError("target.bin"),
       .status = 1,
       .journals = {kJournal},
       .told = {kRefusedTold,
                "splicant: target.bin: something other than an earlier run changed it since "
                "that run was interrupted; its journal is kept: once the file holds what it "
                "should, remove it to go on: rm -- './" +
                    kJournal + "'"}},
      // Bytes that cannot be put back (here: past the largest file this process may write)
      // refuse the file as bytes that hold neither do.
      {.name = "DestinationThatCannotBePutBackIsRefused",
       .set_up = PartlyWritten,
       .file_size_limit = 1000,
       .out = Buffering("patch.bin", 64) + Buffering("target.bin", kOld.size()) +
              WriteError("target.bin"),
       .status = 1,
       .journals = {kJournal},
       .told = {"splicant: target.bin: an earlier run was interrupted: its 8392 bytes at hex 3E8 "
                "could not be put back; its journal is kept: ./" +
                    kJournal,
                "splicant: target.bin: an earlier run's bytes could not be put back: File too "
                "large; its journal is kept: once the file holds what it should, remove it to go "
                "on: rm -- './" +
                    kJournal + "'"}},
      // The source is put back before its run is read: the run copies what it held before.
      {.name = "SourcePutBackBeforeItIsRead",
       .set_up =
           [](const fs::path& dir) {
             Usual(dir);
             PlantJournal(dir / "source.bin", kRun);
             WriteRunPart(dir / "source.bin", kRun, kFirstPiece);
           },
       .args = {"source.bin", "3E0", "target.bin", "0", "10"},
       .input = "y\n",
       .out = Buffering("source.bin", kSource.size()) + Buffering("target.bin", kOld.size()) +
              Prompt("target.bin", 16, 0) + Writing(kOld.size(), "target.bin"),
       .target = std::string(16, 's') + kOld.substr(16),
       .source = kSource,
       .told = {"splicant: source.bin: an earlier run was interrupted: its 8392 bytes at hex 3E8 "
                "are put back"}},
      {.name = "SourceChangedInsideTheRunIsRefused",
       .set_up =
           [](const fs::path& dir) {
             Usual(dir);
             PlantJournal(dir / "source.bin", kRun);
             WriteRunPart(dir / "source.bin", kRun, kFirstPiece);
             std::string bytes = ReadFile(dir / "source.bin");
             bytes[1000] = '!';
             WriteFile(dir / "source.bin", bytes);
           },
       .args = {"source.bin", "0", "target.bin", "0", "10"},
       .out = ReadError("source.bin"),
       .status = 1,
       .journals = {".source.bin.splicant-journal"},
       .told = {"splicant: source.bin: something other than an earlier run changed it since "
                "that run was interrupted; its journal is kept: once the file holds what it "
                "should, remove it to go on: rm -- './.source.bin.splicant-journal'"}},
      // One file as both, by one name or through a link: its journal is dealt with once, and
      // refuses the destination.
      {.name = "SourceThatIsTheDestinationIsRefusedOnce",
       .set_up = ChangedInsideTheRun,
       .args = {"target.bin", "0", "target.bin", "200", "10"},
       .out = Buffering("target.bin", kOld.size()) + Buffering("target.bin", kOld.size()) +
              WriteError("target.bin"),
       .status = 1,
       .journals = {kJournal},
       .told = {kRefusedTold}},
      {.name = "SourceLinkedToTheDestinationIsRefusedOnce",
       .set_up =
           [](const fs::path& dir) {
             ChangedInsideTheRun(dir);
             fs::create_symlink("target.bin", dir / "link.bin");
           },
       .args = {"link.bin", "0", "target.bin", "200", "10"},
       .out = Buffering("link.bin", kOld.size()) + Buffering("target.bin", kOld.size()) +
              WriteError("target.bin"),
       .status = 1,
       .journals = {kJournal},
       .told = {kRefusedTold}},
      // Journals never used: the run goes on as if there were none, and they stay.
      {.name = "JournalOfAnotherUserIsNotUsed",
       .set_up =
           [](const fs::path& dir) {
             PartlyWritten(dir);
             ASSERT_EQ(chown((dir / kJournal).c_str(), kNobody, kNobody), 0);
           },
       .out = kDeclined,
       .journals = {kJournal},
       .told = {kNotUsedTold + "it is not one this user may trust"}},
      // Run by another user, who may write the file but not open root's journal.
      {.name = "JournalThisUserCannotOpenIsNotUsed",
       .set_up =
           [](const fs::path& dir) {
             PartlyWritten(dir);
             for (const char* name : {"target.bin", "patch.bin"})
               ASSERT_EQ(chown((dir / name).c_str(), kNobody, kNobody), 0);
           },
       .uid = kNobody,
       .out = kDeclined,
       .journals = {kJournal},
       .told = {kNotUsedTold + "it is not one this user may trust"}},
      {.name = "JournalWritableByOthersIsNotUsed",
       .set_up =
           [](const fs::path& dir) {
             PartlyWritten(dir);
             ASSERT_EQ(chmod((dir / kJournal).c_str(), 0666), 0);
           },
       .out = kDeclined,
       .journals = {kJournal},
       .told = {kNotUsedTold + "it is not one this user may trust"}},
      // A link under the journal's name, to a journal that would be right: never followed.
      {.name = "JournalThroughALinkIsNotUsed",
       .set_up =
           [](const fs::path& dir) {
             PartlyWritten(dir);
             fs::rename(dir / kJournal, dir / "elsewhere");
             fs::create_symlink("elsewhere", dir / kJournal);
           },
       .out = kDeclined,
       .journals = {kJournal, "elsewhere"},
       .told = {kNotUsedTold + "it is not one this user may trust"}},
      {.name = "JournalOfAReplacedFileIsNotUsed",
       .set_up =
           [](const fs::path& dir) {
             PartlyWritten(dir);
             WriteFile(dir / "other", ReadFile(dir / "target.bin"));
             fs::rename(dir / "other", dir / "target.bin");
           },
       .out = kDeclined,
       .journals = {kJournal},
       .told = {kNotUsedTold + "it is of a file that stood under this name before"}},
      // The earlier run was making the file under its own name and was stopped before the file
      // existed, or before the file's identity was in the journal: what it made goes, and so
      // does the journal; the run then makes the file itself.
      {.name = "JournalOfAFileNeverMadeGoes",
       .set_up = [](const fs::path& dir) { MadeUnderItsName(dir, JournalStage::kComplete, -1); },
       .out = kMade,
       .target = kMadeTarget},
      {.name = "JournalWithoutHeaderOfAFileNeverMadeGoes",
       .set_up = [](const fs::path& dir) { MadeUnderItsName(dir, JournalStage::kNoHeader, -1); },
       .out = kMade,
       .target = kMadeTarget},
      {.name = "MadeFileNotYetInTheJournalIsRemoved",
       .set_up =
           [](const fs::path& dir) { MadeUnderItsName(dir, JournalStage::kComplete, kFirstPiece); },
       .out = kMade,
       .target = kMadeTarget,
       .told = {kMadeRemovedTold}},
      // An existing file's journal stays where the file has gone since: it holds that file's
      // bytes.
      {.name = "JournalOfAFileThatWentStays",
       .set_up =
           [](const fs::path& dir) {
             PartlyWritten(dir);
             fs::remove(dir / "target.bin");
           },
       .out = kMade,
       .target = kMadeTarget,
       .journals = {kJournal}},
  };
}

// The entries of `dir` that are journals, or what stands in their place.
std::vector<std::string> JournalsIn(const fs::path& dir) {
  std::vector<std::string> journals;
  for (const std::string& name : Entries(dir))
    if (name.find("splicant-journal") != std::string::npos || name == "elsewhere")
      journals.push_back(name);
  return journals;
}

class RecoverEndToEnd : public ScratchTest, public testing::WithParamInterface<Row> {};

TEST_P(RecoverEndToEnd, DealsWithTheEarlierRunFirst) {
  const Row& row = GetParam();
  if (row.uid != 0)
    SKIP_UNLESS_ROOT("run the tool as another user");
  // Once with standard error a pipe, once with it a terminal: the dialogue is the same.
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "standard error a terminal" : "standard error a pipe");
    fs::path dir = Path(terminal ? "terminal" : "pipe");
    fs::create_directory(dir);
    chmod(dir.c_str(), 0777);
    row.set_up(dir);
    if (HasFatalFailure())
      return;
    const std::string target = ReadFile(dir / "target.bin");
    const std::string source = ReadFile(dir / "source.bin");
    ChildOptions o = OptionsIn(dir.string(), row.args);
    o.uid = row.uid;
    o.file_size_limit = row.file_size_limit;
    o.stderr_on_terminal = terminal;
    o.columns = 80;
    Result r = RunTool(o, row.input);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.status, row.status);
    EXPECT_TRUE(ReadFile(dir / "target.bin") == row.target.value_or(target))
        << "target.bin is not as it should be";
    EXPECT_TRUE(ReadFile(dir / "source.bin") == row.source.value_or(source))
        << "source.bin is not as it should be";
    std::vector<std::string> journals = row.journals;
    std::sort(journals.begin(), journals.end());
    EXPECT_EQ(JournalsIn(dir), journals);
    if (!terminal) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    Screen screen(80);
    screen.Write(r.err);
    EXPECT_EQ(screen.raw(), 0) << r.err;
    EXPECT_EQ(screen.wraps(), 0) << r.err;
    const std::string err = Unfolded(r.err);
    for (const std::string& line : row.told) {
      size_t at = err.find(line + "\n");
      EXPECT_NE(at, std::string::npos) << "not told: " << line << "\nin:\n" << r.err;
      if (at != std::string::npos) {
        EXPECT_EQ(err.find(line + "\n", at + 1), std::string::npos) << "told twice: " << line;
      }
    }
    if (row.told.empty()) {
      EXPECT_EQ(err.find("earlier run"), std::string::npos) << r.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Journals, RecoverEndToEnd, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<Row>& param) { return param.param.name; });

// A put-back cut short (here: its second piece past the largest file the process may write, as a
// kill between two writes would cut it) keeps the journal whole, and the next run ends it.
TEST_F(RecoverEndToEnd, APutBackCutShortIsEndedByTheNextRun) {
  Usual(dir_);
  PlantOverTarget(dir_, kRun, kFirstPiece + 4096);
  ChildOptions cut_short = OptionsIn(dir_, {"patch.bin", "0", "target.bin", "200"});
  cut_short.file_size_limit = 4096;
  Result first = RunTool(cut_short, "n\n");
  EXPECT_EQ(first.out, Buffering("patch.bin", 64) + Buffering("target.bin", kOld.size()) +
                           WriteError("target.bin"));
  EXPECT_EQ(first.status, 1);
  // Its first piece is back, its second still the run's.
  std::string half = WithRun(kOld, kRun, kFirstPiece + 4096);
  half.replace(kRun.start, kFirstPiece, kOld, kRun.start, kFirstPiece);
  EXPECT_TRUE(ReadFile(Path("target.bin")) == half) << "the first piece was not put back";
  ASSERT_TRUE(fs::exists(Path(kJournal)));
  Result second = RunTool(OptionsIn(dir_, {"patch.bin", "0", "target.bin", "200"}), "n\n");
  EXPECT_EQ(second.out, kDeclined);
  EXPECT_EQ(second.status, 0);
  EXPECT_TRUE(ReadFile(Path("target.bin")) == kOld) << "target.bin is not as it was";
  EXPECT_FALSE(fs::exists(Path(kJournal)));
}

// What a journal's writer does while a later run waits for its lock, and what the later run
// then finds.
struct WriterCase {
  const char* name;
  PlantedRun run;
  size_t done;  // of the run, written before the later run starts
  bool grown;   // the file grown to the run's end before it starts
  std::function<void(const fs::path& dir)> meanwhile;
  std::string told;  // empty: nothing of an earlier run
};

void PrintTo(const WriterCase& c, std::ostream* out) {
  *out << c.name;
}

class WhileTheWriterHoldsTheLock : public ScratchTest,
                                   public testing::WithParamInterface<WriterCase> {};

// The later run waits, touching neither the file nor the journal and saying nothing on standard
// output, until the writer lets the lock go; then it deals with what the writer left.
TEST_P(WhileTheWriterHoldsTheLock, TheLaterRunWaitsAndFindsWhatItLeft) {
  const WriterCase& c = GetParam();
  Usual(dir_);
  PlantOverTarget(dir_, c.run, c.done, c.grown);
  const std::string file = ReadFile(Path("target.bin"));
  const std::string journal = ReadFile(Path(kJournal));
  ToolLock lock(Path("target.bin"), true);
  ASSERT_TRUE(lock.held);
  ChildOptions o = OptionsIn(dir_, {"patch.bin", "0", "target.bin", "200"});
  o.stderr_on_terminal = true;
  o.columns = 80;
  Child child(o);
  ASSERT_TRUE(child.ReadErrorUntil("waiting for another program's lock on target.bin"))
      << child.err();
  Sleep(300);
  EXPECT_EQ(child.out(), "");
  EXPECT_TRUE(ReadFile(Path("target.bin")) == file);
  EXPECT_TRUE(ReadFile(Path(kJournal)) == journal);
  c.meanwhile(dir_);
  lock.Release();
  ASSERT_TRUE(ReadToQuestion(child));
  child.Send("n\n");
  EXPECT_EQ(child.Finish(), 0);
  EXPECT_EQ(child.out(), kDeclined);
  EXPECT_TRUE(ReadFile(Path("target.bin")) == kOld) << "target.bin is not as it was";
  EXPECT_FALSE(fs::exists(Path(kJournal)));
  const std::string err = Unfolded(child.err());
  if (c.told.empty()) {
    EXPECT_EQ(err.find("earlier run"), std::string::npos) << child.err();
  } else {
    EXPECT_NE(err.find(c.told + "\n"), std::string::npos) << child.err();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, WhileTheWriterHoldsTheLock,
    testing::Values(
        // It ends well: its run put back by its own undo, its journal removed.
        WriterCase{"EndsWell", kRun, kFirstPiece, true,
                   [](const fs::path& dir) {
                     WriteFile(dir / "target.bin", kOld);
                     fs::remove(dir / kJournal);
                   },
                   ""},
        // It is killed after one more piece: what it wrote is put back.
        WriterCase{
            "IsKilledWriting", kRun, kFirstPiece, true,
            [](const fs::path& dir) { WriteRunPart(dir / "target.bin", kRun, kFirstPiece + 4096); },
            kPutBackTold},
        // It grows the file and is killed: the size the later run goes by is the one it left.
        WriterCase{"IsKilledAfterTheGrowth", kGrowing, 0, false,
                   [](const fs::path& dir) { WriteRunPart(dir / "target.bin", kGrowing, 0); },
                   "splicant: target.bin: an earlier run was interrupted: its 12288 bytes at hex "
                   "3064 are put back, and the file is cut back to 16684 bytes"}),
    [](const testing::TestParamInfo<WriterCase>& param) { return param.param.name; });

}  // namespace
