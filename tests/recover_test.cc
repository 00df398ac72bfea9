#include "recover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "journal_writer.h"
#include "scratch.h"

namespace {

// A file of four blocks and a bit, and a run of two blocks and a bit inside it: its pieces are a
// part block, two whole blocks, a part block.
const std::string kOld = Pattern(4 * 4096 + 300);
const PlantedRun kInside{1000, std::string(2 * 4096 + 200, 'N')};
const PlantedRun kInsideDurable{1000, std::string(2 * 4096 + 200, 'N'), journal::kDurable};
// A run that starts inside the file and ends past it: the writer grows the file first.
const PlantedRun kGrowing{3 * 4096 + 100, std::string(3 * 4096, 'G')};

// A run making a file under its own name: the file was empty when its journal was written.
const PlantedRun kMaking{100, std::string(2 * 4096 + 50, 'M'), journal::kFileDidNotExist};

struct Case {
  const char* name;
  PlantedRun run;
  JournalStage stage = JournalStage::kComplete;
  // What the writer did to the file before it was stopped: the first `done` bytes of the run,
  // after the growth where `grown`.
  size_t done = 0;
  bool grown = true;
  // What happened after: another program's doing, or a fault in the journal.
  std::function<void(const fs::path& file, const std::string& journal)> then = nullptr;
  Found found;
  Unused unused = Unused::kUntrusted;  // for kNotUsed
  // What the file holds afterwards, from what it held before the recovery.
  std::function<std::string(const std::string& before)> after;
  bool journal_stays;
  std::vector<journal::Range> neither = {};
  bool file_stays = true;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

std::string Same(const std::string& before) {
  return before;
}

// A byte of the file changed in place.
void Poke(const fs::path& path, uint64_t at, char byte) {
  std::string bytes = ReadFile(path);
  bytes.at(at) = byte;
  WriteFile(path, bytes);
}

// A byte of the journal changed in place, its size kept.
void PokeJournal(const std::string& path, uint64_t at) {
  std::string bytes = ReadFile(path);
  bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x5A);
  WriteFile(path, bytes);
}

// The journal's header rewritten as `change` makes it, its checksum anew.
void ChangeHeader(const std::string& path,
                  const std::function<void(journal::JournalHeader&)>& change) {
  std::string bytes = ReadFile(path);
  auto* at = reinterpret_cast<unsigned char*>(bytes.data() + journal::kHeaderOffset);
  journal::JournalHeader header;
  ASSERT_TRUE(journal::DecodeHeader(at, journal::kHeaderSize, header));
  change(header);
  journal::EncodeHeader(header, at);
  WriteFile(path, bytes);
}

uint64_t TableOffsetOf(const PlantedRun& run) {
  journal::JournalHeader h;
  h.start = run.start;
  h.length = run.bytes.size();
  h.old_size = kOld.size();
  h.new_size = std::max<uint64_t>(h.old_size, h.start + h.length);
  journal::LayOut(h);
  return h.table_offset;
}

std::vector<Case> Cases() {
  auto old_back = [](const std::string&) { return kOld; };
  auto new_run = [](const std::string&) { return WithRun(kOld, kInside, kInside.bytes.size()); };
  return {
      // Killed before the journal's header: the file was never touched, and the journal goes.
      {.name = "MadeJournalGoes",
       .run = kInside,
       .stage = JournalStage::kMade,
       .found = Found::kNone,
       .after = Same,
       .journal_stays = false},
      {.name = "HeadOnlyJournalGoes",
       .run = kInside,
       .stage = JournalStage::kHead,
       .found = Found::kNone,
       .after = Same,
       .journal_stays = false},
      {.name = "JournalWithoutHeaderGoes",
       .run = kInside,
       .stage = JournalStage::kNoHeader,
       .found = Found::kNone,
       .after = Same,
       .journal_stays = false},
      // Killed before the first write to the file, after the journal: nothing to put back.
      {.name = "NothingWrittenYet",
       .run = kInside,
       .done = 0,
       .found = Found::kPutBack,
       .after = old_back,
       .journal_stays = false},
      {.name = "WholeRunStays",
       .run = kInside,
       .done = kInside.bytes.size(),
       .found = Found::kWhole,
       .after = new_run,
       .journal_stays = false},
      // The first two pieces written: they get their old bytes back.
      {.name = "PartlyWrittenIsPutBack",
       .run = kInside,
       .done = 4096 - 1000 + 4096,
       .found = Found::kPutBack,
       .after = old_back,
       .journal_stays = false},
      {.name = "GrownThenKilledIsCutBack",
       .run = kGrowing,
       .done = 0,
       .found = Found::kPutBack,
       .after = old_back,
       .journal_stays = false},
      {.name = "GrownAndPartlyWrittenIsCutBack",
       .run = kGrowing,
       .done = 4096 - 100 + 4096,
       .found = Found::kPutBack,
       .after = old_back,
       .journal_stays = false},
      {.name = "WholeGrowingRunStays",
       .run = kGrowing,
       .done = kGrowing.bytes.size(),
       .found = Found::kWhole,
       .after = [](const std::string&) { return WithRun(kOld, kGrowing, kGrowing.bytes.size()); },
       .journal_stays = false},
      // Another program's change outside the run is its own: it stays, the run is put back.
      {.name = "EditOutsideTheRunStays",
       .run = kInside,
       .done = 4096 - 1000,
       .then = [](const fs::path& file, const std::string&) { Poke(file, 10, '!'); },
       .found = Found::kPutBack,
       .after =
           [](const std::string&) {
             std::string bytes = kOld;
             bytes[10] = '!';
             return bytes;
           },
       .journal_stays = false},
      // Inside the run it holds neither: nothing is changed, the journal stays.
      {.name = "EditInsideTheRunIsRefused",
       .run = kInside,
       .done = 4096 - 1000,
       .then = [](const fs::path& file, const std::string&) { Poke(file, 5000, '!'); },
       .found = Found::kRefused,
       .after = Same,
       .journal_stays = true,
       .neither = {{4096, 8192}}},
      {.name = "FileCutShortIsRefused",
       .run = kInside,
       .done = 4096 - 1000,
       .then = [](const fs::path& file, const std::string&) { fs::resize_file(file, 6000); },
       .found = Found::kRefused,
       .after = Same,
       .journal_stays = true,
       .neither = {{4096, 1000 + 2 * 4096 + 200}}},
      // The file system mounted again under another device number, as a disk found again after
      // a power cut may be: the file is the same one.
      {.name = "DeviceNumberChangedSinceIsPutBack",
       .run = kInside,
       .done = 4096 - 1000 + 4096,
       .then =
           [](const fs::path&, const std::string& journal) {
             ChangeHeader(journal, [](journal::JournalHeader& h) { h.device ^= 0x10; });
           },
       .found = Found::kPutBack,
       .after = old_back,
       .journal_stays = false},
      // A journal that is not as its writer wrote it is never used.
      {.name = "CorruptTableIsNotUsed",
       .run = kInside,
       .done = 4096 - 1000,
       .then =
           [](const fs::path&, const std::string& journal) {
             PokeJournal(journal, TableOffsetOf(kInside) + 8 + 3);
           },
       .found = Found::kNotUsed,
       .unused = Unused::kUntrusted,
       .after = Same,
       .journal_stays = true},
      // A writer asked to outlast a power cut writes nothing of its run before its whole journal
      // is on the disk: a journal of its that a cut left incomplete is of a run never begun.
      {.name = "IncompleteDurableJournalGoes",
       .run = kInsideDurable,
       .done = 0,
       .then =
           [](const fs::path&, const std::string& journal) {
             PokeJournal(journal, TableOffsetOf(kInsideDurable) + 8 + 3);
           },
       .found = Found::kNone,
       .after = Same,
       .journal_stays = false},
      {.name = "CorruptKeptBytesAreNotUsed",
       .run = kInside,
       .done = 4096 - 1000,
       .then =
           [](const fs::path&, const std::string& journal) {
             PokeJournal(journal, journal::KeptOffset(1000) + 5000);
           },
       .found = Found::kNotUsed,
       .unused = Unused::kUntrusted,
       .after = Same,
       .journal_stays = true},
      {.name = "WritableByOthersIsNotUsed",
       .run = kInside,
       .done = 4096 - 1000,
       .then = [](const fs::path&, const std::string& journal) { chmod(journal.c_str(), 0622); },
       .found = Found::kNotUsed,
       .unused = Unused::kUntrusted,
       .after = Same,
       .journal_stays = true},
      // The file replaced by another under its name: the journal is not this one's.
      {.name = "ReplacedFileIsNotUsed",
       .run = kInside,
       .done = 4096 - 1000,
       .then =
           [](const fs::path& file, const std::string&) {
             fs::path other = file.parent_path() / "other";
             WriteFile(other, ReadFile(file));
             fs::rename(other, file);
           },
       .found = Found::kNotUsed,
       .unused = Unused::kNotItsFile,
       .after = Same,
       .journal_stays = true},
      // A file the earlier run was making under its name goes where it holds only the run's
      // bytes and zeros; one it wrote whole stays.
      {.name = "MadeFilePartlyWrittenIsRemoved",
       .run = kMaking,
       .done = 4096 - 100,
       .found = Found::kRemoved,
       .after = Same,
       .journal_stays = false,
       .file_stays = false},
      {.name = "MadeFileNotYetGrownIsRemoved",
       .run = kMaking,
       .done = 0,
       .grown = false,
       .found = Found::kRemoved,
       .after = Same,
       .journal_stays = false,
       .file_stays = false},
      {.name = "MadeFileCutInsideAPieceIsRemoved",
       .run = kMaking,
       .done = 0,
       .then = [](const fs::path& file, const std::string&) { fs::resize_file(file, 5000); },
       .found = Found::kRemoved,
       .after = Same,
       .journal_stays = false,
       .file_stays = false},
      {.name = "MadeFileWrittenWholeStays",
       .run = kMaking,
       .done = kMaking.bytes.size(),
       .found = Found::kWhole,
       .after = Same,
       .journal_stays = false},
      {.name = "MadeFileWithOtherBytesIsLeft",
       .run = kMaking,
       .done = 4096 - 100,
       .then = [](const fs::path& file, const std::string&) { Poke(file, 5000, '!'); },
       .found = Found::kNotUsed,
       .unused = Unused::kMadeFileHoldsMore,
       .after = Same,
       .journal_stays = true},
      {.name = "MadeFileWithOtherBytesAtItsCutEndIsLeft",
       .run = kMaking,
       .done = 4096 - 100,
       .then =
           [](const fs::path& file, const std::string&) {
             fs::resize_file(file, 5000);
             Poke(file, 4999, '!');
           },
       .found = Found::kNotUsed,
       .unused = Unused::kMadeFileHoldsMore,
       .after = Same,
       .journal_stays = true},
      {.name = "MadeFileLongerThanTheRunIsLeft",
       .run = kMaking,
       .done = kMaking.bytes.size(),
       .then = [](const fs::path& file,
                  const std::string&) { WriteFile(file, ReadFile(file) + "more"); },
       .found = Found::kNotUsed,
       .unused = Unused::kMadeFileHoldsMore,
       .after = Same,
       .journal_stays = true},
  };
}

class RecoverTest : public ScratchTest, public testing::WithParamInterface<Case> {};

// Plants the case's journal beside `file` in `dir`, recovers and checks what is left.
void Check(const Case& c, const fs::path& dir, const fs::path& file) {
  const bool made = (c.run.flags & journal::kFileDidNotExist) != 0;
  WriteFile(file, made ? "" : kOld);
  std::string journal = PlantJournal(file, c.run, c.stage);
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(fs::path(journal), dir / ".image.bin.splicant-journal");
  WriteRunPart(file, c.run, c.done, c.grown);
  if (c.then)
    c.then(file, journal);
  const std::string before = ReadFile(file);
  const std::string journal_before = ReadFile(journal);

  Recovery r = RecoverFile(file.string(), nullptr);
  EXPECT_EQ(r.found, c.found);
  if (c.found == Found::kNotUsed) {
    EXPECT_EQ(r.unused, c.unused);
  }
  EXPECT_EQ(fs::exists(file), c.file_stays);
  if (c.file_stays) {
    EXPECT_TRUE(ReadFile(file) == c.after(before)) << "the file is not as it should be";
  }
  EXPECT_EQ(fs::exists(journal), c.journal_stays);
  if (c.journal_stays) {
    EXPECT_TRUE(ReadFile(journal) == journal_before) << "the journal was changed";
  }
  EXPECT_EQ(r.neither, c.neither);
  EXPECT_EQ(r.journal, journal);
  if (c.found == Found::kPutBack || c.found == Found::kWhole) {
    EXPECT_EQ(r.start, c.run.start);
    EXPECT_EQ(r.length, c.run.bytes.size());
    EXPECT_EQ(r.cut, c.found == Found::kPutBack && c.run.start + c.run.bytes.size() > kOld.size());
  }
  if (c.found == Found::kRemoved) {
    EXPECT_EQ(Entries(dir), std::vector<std::string>{});
  }
}

TEST_P(RecoverTest, DoesWhatTheJournalSays) {
  Check(GetParam(), dir_, Path("image.bin"));
}

INSTANTIATE_TEST_SUITE_P(Journals, RecoverTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& param) {
                           return param.param.name;
                         });

// Where inode numbers do not last (FUSE, FAT), the file's bytes stand for its identity: each
// piece must hold its old bytes or the run's, and one of the growth the run had not reached yet
// the zeros the growth gave it. A kill lands between the writes of whole pieces.
std::vector<Case> CasesWithoutLastingIdentity() {
  auto old_back = [](const std::string&) { return kOld; };
  // To the end of the first piece past the old end.
  const size_t into_growth = 5 * 4096 - kGrowing.start;
  return {
      {.name = "GrownThenKilledIsCutBack",
       .run = kGrowing,
       .done = 0,
       .found = Found::kPutBack,
       .after = old_back,
       .journal_stays = false},
      {.name = "WrittenIntoTheGrowthIsCutBack",
       .run = kGrowing,
       .done = into_growth,
       .found = Found::kPutBack,
       .after = old_back,
       .journal_stays = false},
      {.name = "GrowthHoldingOtherBytesIsNotUsed",
       .run = kGrowing,
       .done = into_growth,
       .then = [](const fs::path& file, const std::string&) { Poke(file, 5 * 4096 + 10, '!'); },
       .found = Found::kNotUsed,
       .unused = Unused::kNotItsFile,
       .after = Same,
       .journal_stays = true},
  };
}

class RecoverOnFuse : public RecoverTest {};

TEST_P(RecoverOnFuse, DoesWhatTheJournalSays) {
  SKIP_UNLESS_ROOT("mount a FUSE file system");
  if (std::string why = FuseUnavailable(); !why.empty())
    GTEST_SKIP() << why;
  FuseMirror mirror(Path("backing"), Path("fuse"));
  ASSERT_TRUE(mirror.mounted);
  Check(GetParam(), mirror.path, mirror.path / "image.bin");
}

INSTANTIATE_TEST_SUITE_P(Journals, RecoverOnFuse, testing::ValuesIn(CasesWithoutLastingIdentity()),
                         [](const testing::TestParamInfo<Case>& param) {
                           return param.param.name;
                         });

// A run that finds no journal makes one failed open for the name, and touches nothing.
TEST_F(RecoverTest, NoJournalIsNothing) {
  fs::path file = Path("image.bin");
  WriteFile(file, kOld);
  Recovery r = RecoverFile(file.string(), nullptr);
  EXPECT_EQ(r.found, Found::kNone);
  EXPECT_EQ(ReadFile(file), kOld);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"image.bin"});
}

// A journal dealt with already in this run, under another name of the same file, is left alone.
TEST_F(RecoverTest, JournalDoneAlreadyIsNotLookedAtAgain) {
  fs::path file = Path("image.bin");
  WriteFile(file, kOld);
  std::string journal = PlantJournal(file, kInside);
  WriteRunPart(file, kInside, 4096 - 1000);
  Poke(file, 5000, '!');  // refused: the journal stays
  Recovery first = RecoverFile(file.string(), nullptr);
  ASSERT_EQ(first.found, Found::kRefused);
  // Through another path to the same directory.
  Recovery r = RecoverFile((dir_ / "." / "image.bin").string(), nullptr, &first);
  EXPECT_EQ(r.found, Found::kNone);
  EXPECT_TRUE(fs::exists(journal));
  std::string want = WithRun(kOld, kInside, 4096 - 1000);
  want[5000] = '!';
  EXPECT_TRUE(ReadFile(file) == want);
}

// A FIFO with a journal beside it is never opened: its writer would be let through to a reader
// that is gone at once.
TEST_F(RecoverTest, AFifoIsNeverOpened) {
  fs::path fifo = Path("pipe");
  WriteFile(fifo, kOld);
  std::string journal = PlantJournal(fifo, kInside);
  fs::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> opened = false;
  std::thread writer([&] {
    int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    opened = true;
    close(fd);
  });
  Sleep(100);
  Recovery r = RecoverFile(fifo.string(), nullptr);
  Sleep(100);
  EXPECT_FALSE(opened) << "the FIFO was opened";
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets the writer go
  writer.join();
  close(reader);
  EXPECT_EQ(r.found, Found::kNone);
  EXPECT_TRUE(fs::exists(journal));
}

// Where inode numbers do not last (exFAT through its FUSE driver), the journal's place beside the
// name and the file's sizes stand for the file's identity, and every piece the file holds must be
// the run's old bytes or its new ones: bytes of neither say it is another file.
TEST_F(RecoverTest, WhereInodesDoNotLastTheBytesStandForTheFile) {
  SKIP_UNLESS_ROOT("mount an exFAT image");
  if (std::string why = ImageUnavailable(ImageFs::kExfatFuse); !why.empty())
    GTEST_SKIP() << why;
  ImageMount disk(ImageFs::kExfatFuse, dir_ / "fs.img", dir_ / "mnt", 64);
  ASSERT_TRUE(disk.mounted);
  struct Row {
    const char* name;
    size_t done;
    std::function<void(const fs::path& file)> then;
    Found found;
    bool put_back;
  };
  const Row rows[] = {
      {"partly written: put back", 4096 - 1000, nullptr, Found::kPutBack, true},
      {"another file of the same size: not used", 4096 - 1000,
       [](const fs::path& file) { Poke(file, 5000, '!'); }, Found::kNotUsed, false},
      {"a file longer than the run leaves it: not used", 4096 - 1000,
       [](const fs::path& file) { WriteFile(file, ReadFile(file) + "more"); }, Found::kNotUsed,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path file = disk.path / "image.bin";
    fs::remove(file);
    fs::remove(disk.path / ".image.bin.splicant-journal");
    WriteFile(file, kOld);
    std::string journal = PlantJournal(file, kInside);
    ASSERT_FALSE(journal.empty());
    WriteRunPart(file, kInside, row.done);
    if (row.then)
      row.then(file);
    const std::string before = ReadFile(file);
    Recovery r = RecoverFile(file.string(), nullptr);
    EXPECT_EQ(r.found, row.found);
    if (row.found == Found::kNotUsed) {
      EXPECT_EQ(r.unused, Unused::kNotItsFile);
    }
    EXPECT_TRUE(ReadFile(file) == (row.put_back ? kOld : before))
        << "the file is not as it should be";
    EXPECT_EQ(fs::exists(journal), !row.put_back);
  }
}

}  // namespace
