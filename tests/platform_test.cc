// The platform layer's journal calls: where a journal goes, how it is made, opened, trusted and
// removed, and how a file and a writer are told again later.
#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "scratch.h"

namespace {

class Journals : public ScratchTest {
 protected:
  // The canonical path of the scratch directory, as the system tells where a file stands.
  std::string Real(const std::string& name) const {
    return fs::canonical(dir_).string() + "/" + name;
  }
  platform::File Open(const fs::path& path) const { return platform::OpenExisting(path.string()); }
};

TEST_F(Journals, StandBesideThePathTheFileStandsAt) {
  WriteFile(Path("image.bin"), "data");
  fs::create_directory(Path("elsewhere"));
  WriteFile(Path("elsewhere/target"), "data");
  fs::create_symlink(Path("elsewhere/target"), Path("link"));
  fs::create_symlink("elsewhere/target", Path("relative link"));
  struct Case {
    std::string opened_as;
    std::string journal;
  };
  const Case cases[] = {
      {.opened_as = "image.bin", .journal = ".image.bin.splicant-journal"},
      // Through a link, beside the file itself: that is where the next run looks through it.
      {.opened_as = "link", .journal = "elsewhere/.target.splicant-journal"},
      {.opened_as = "relative link", .journal = "elsewhere/.target.splicant-journal"},
  };
  for (const Case& c : cases) {
    platform::File file = Open(Path(c.opened_as));
    ASSERT_TRUE(file.IsOpen()) << c.opened_as;
    EXPECT_EQ(platform::JournalPath(file, Path(c.opened_as).string()), Real(c.journal))
        << c.opened_as;
    // Before the file is opened, the same place, through the link only where the name is one.
    EXPECT_EQ(fs::weakly_canonical(platform::JournalPathFor(Path(c.opened_as).string())),
              fs::path(Real(c.journal)))
        << c.opened_as;
  }
}

// A journal whose name would not fit its directory is not made (no path), is told before the
// question as one that cannot stand, and where a run looks for one, its open fails as for one
// that is not there.
TEST_F(Journals, AreNeitherMadeNorFoundWhereTheirNameWouldBeTooLong) {
  // 255 bytes is the most an entry takes here; the journal's adds 18: a dot and its suffix.
  const std::string longest(255 - 18, 'n');
  const std::string too_long(255 - 17, 'n');
  WriteFile(Path(longest), "data");
  WriteFile(Path(too_long), "data");
  EXPECT_EQ(platform::JournalPath(Open(Path(longest)), Path(longest).string()),
            Real("." + longest + ".splicant-journal"));
  EXPECT_EQ(platform::JournalPath(Open(Path(too_long)), Path(too_long).string()), "");
  EXPECT_TRUE(platform::JournalMayStand(platform::JournalPathFor(Path(longest).string()),
                                        Open(Path(longest))));
  const std::string looked = platform::JournalPathFor(Path(too_long).string());
  EXPECT_FALSE(platform::JournalMayStand(looked, Open(Path(too_long))));
  platform::File none = platform::OpenJournal(looked);
  EXPECT_FALSE(none.IsOpen());
  EXPECT_TRUE(platform::IsMissing(platform::LastError()));
}

TEST_F(Journals, AreMadeOnlyWhereNothingStandsAndForTheirOwnerAlone) {
  const mode_t mask = umask(0);
  platform::File made = platform::CreateJournal(Path("j").string());
  umask(mask);
  ASSERT_TRUE(made.IsOpen());
  struct stat st;
  ASSERT_EQ(stat(Path("j").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Whatever the umask takes away, the owner keeps reading and writing it.
  const mode_t strict = umask(0277);
  platform::File strictly = platform::CreateJournal(Path("k").string());
  umask(strict);
  ASSERT_TRUE(strictly.IsOpen());
  ASSERT_EQ(stat(Path("k").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Never over another file, and never through a link to one.
  EXPECT_FALSE(platform::CreateJournal(Path("j").string()).IsOpen());
  WriteFile(Path("victim"), "theirs");
  fs::create_symlink(Path("victim"), Path("planted"));
  EXPECT_FALSE(platform::CreateJournal(Path("planted").string()).IsOpen());
  fs::create_symlink(Path("nowhere"), Path("dangling"));
  EXPECT_FALSE(platform::CreateJournal(Path("dangling").string()).IsOpen());
  EXPECT_FALSE(fs::exists(Path("nowhere")));
  EXPECT_EQ(ReadFile(Path("victim")), "theirs");
}

TEST_F(Journals, AreOpenedNeverThroughALinkNorWaitingOnAFifo) {
  errno = 0;
  EXPECT_FALSE(platform::OpenJournal(Path("none").string()).IsOpen());
  EXPECT_TRUE(platform::IsMissing(platform::LastError()));
  WriteFile(Path("victim"), "theirs");
  fs::create_symlink(Path("victim"), Path("planted"));
  EXPECT_FALSE(platform::OpenJournal(Path("planted").string()).IsOpen());
  EXPECT_FALSE(platform::IsMissing(platform::LastError()));
  // A FIFO planted under the name opens at once, and is then no journal to trust.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  WriteFile(Path("file"), "data");
  platform::File fifo = platform::OpenJournal(Path("fifo").string());
  ASSERT_TRUE(fifo.IsOpen());
  EXPECT_FALSE(platform::TrustJournal(fifo, Open(Path("file"))));
}

TEST_F(Journals, AreTrustedOnlyWhenNobodyElseCouldHaveWrittenThem) {
  SKIP_UNLESS_ROOT("give files to another user");
  constexpr uid_t kNobody = 65534;
  struct Case {
    std::string what;
    uid_t journal_owner;
    mode_t journal_mode;
    uid_t file_owner;
    bool second_link;
    bool trusted;
  };
  const Case cases[] = {
      {.what = "the user's own",
       .journal_owner = 0,
       .journal_mode = 0600,
       .file_owner = kNobody,
       .second_link = false,
       .trusted = true},
      {.what = "the file's owner's",
       .journal_owner = kNobody,
       .journal_mode = 0600,
       .file_owner = kNobody,
       .second_link = false,
       .trusted = true},
      {.what = "readable by all, writable by its owner",
       .journal_owner = 0,
       .journal_mode = 0644,
       .file_owner = 0,
       .second_link = false,
       .trusted = true},
      {.what = "planted by another user",
       .journal_owner = kNobody,
       .journal_mode = 0600,
       .file_owner = 0,
       .second_link = false,
       .trusted = false},
      {.what = "writable by its group",
       .journal_owner = 0,
       .journal_mode = 0620,
       .file_owner = 0,
       .second_link = false,
       .trusted = false},
      {.what = "writable by others",
       .journal_owner = 0,
       .journal_mode = 0602,
       .file_owner = 0,
       .second_link = false,
       .trusted = false},
      {.what = "with a second link",
       .journal_owner = 0,
       .journal_mode = 0600,
       .file_owner = 0,
       .second_link = true,
       .trusted = false},
  };
  for (const Case& c : cases) {
    const fs::path file = Path("file"), journal = Path(".file.splicant-journal");
    fs::remove(file), fs::remove(journal), fs::remove(Path("second"));
    WriteFile(file, "data");
    WriteFile(journal, "journal");
    ASSERT_EQ(chown(file.c_str(), c.file_owner, c.file_owner), 0);
    ASSERT_EQ(chown(journal.c_str(), c.journal_owner, c.journal_owner), 0);
    ASSERT_EQ(chmod(journal.c_str(), c.journal_mode), 0);
    if (c.second_link)
      fs::create_hard_link(journal, Path("second"));
    platform::File opened = platform::OpenJournal(journal.string());
    ASSERT_TRUE(opened.IsOpen()) << c.what;
    EXPECT_EQ(platform::TrustJournal(opened, Open(file)), c.trusted) << c.what;
  }
}

TEST_F(Journals, AreTrustedOnlyOnTheFilesOwnDevice) {
  SKIP_UNLESS_ROOT("mount a tmpfs");
  Tmpfs other(Path("other"), "size=1m");
  ASSERT_TRUE(other.mounted);
  WriteFile(Path("file"), "data");
  WriteFile(other.path / "journal", "journal");
  ASSERT_EQ(chmod((other.path / "journal").c_str(), 0600), 0);
  platform::File journal = platform::OpenJournal((other.path / "journal").string());
  ASSERT_TRUE(journal.IsOpen());
  EXPECT_FALSE(platform::TrustJournal(journal, Open(Path("file"))));
  WriteFile(other.path / "file", "data");
  EXPECT_TRUE(platform::TrustJournal(journal, Open(other.path / "file")));
}

TEST_F(Journals, OnAFileSystemWithoutOwnersTheMountsSettingsStand) {
  SKIP_UNLESS_ROOT("mount a disk image");
  if (std::string why = ImageUnavailable(ImageFs::kExfatFuse); !why.empty())
    GTEST_SKIP() << why;
  ImageMount stick(ImageFs::kExfatFuse, Path("stick.img"), Path("stick"), 16);
  ASSERT_TRUE(stick.mounted);
  WriteFile(stick.path / "file", "data");
  platform::File made = platform::CreateJournal((stick.path / ".file.splicant-journal").string());
  ASSERT_TRUE(made.IsOpen());
  struct stat st;
  ASSERT_EQ(fstat(open((stick.path / ".file.splicant-journal").c_str(), O_RDONLY), &st), 0);
  // Every file there is writable by all, by the mount's settings, and given to the user that
  // mounted it: this one.
  ASSERT_NE(st.st_mode & S_IWOTH, 0u);
  EXPECT_TRUE(platform::TrustJournal(made, Open(stick.path / "file")));
  // Its inode numbers do not outlast the mount.
  platform::FileIdentity identity;
  ASSERT_TRUE(platform::IdentifyFile(Open(stick.path / "file"), identity));
  EXPECT_FALSE(identity.lasting);
}

TEST_F(Journals, AreRemovedOnlyWhileTheirNameLeadsToThem) {
  const std::string path = Path("j").string();
  platform::File journal = platform::CreateJournal(path);
  ASSERT_TRUE(journal.IsOpen());
  EXPECT_TRUE(platform::RemoveJournal(path, journal));
  EXPECT_FALSE(journal.IsOpen());
  EXPECT_FALSE(fs::exists(Path("j")));

  // Another program put a file of its own under the name: it stays.
  journal = platform::CreateJournal(path);
  ASSERT_TRUE(journal.IsOpen());
  fs::remove(Path("j"));
  WriteFile(Path("j"), "theirs");
  EXPECT_FALSE(platform::RemoveJournal(path, journal));
  EXPECT_EQ(ReadFile(Path("j")), "theirs");
  EXPECT_TRUE(platform::SyncDirectoryOf(path));
}

TEST_F(Journals, TellAFileAgainByItsIdentity) {
  WriteFile(Path("file"), "data");
  platform::FileIdentity first, again, other;
  ASSERT_TRUE(platform::IdentifyFile(Open(Path("file")), first));
  ASSERT_TRUE(platform::IdentifyFile(Open(Path("file")), again));
  EXPECT_EQ(first.device, again.device);
  EXPECT_EQ(first.inode, again.inode);
  EXPECT_EQ(first.generation, again.generation);
  EXPECT_EQ(first.birth_seconds, again.birth_seconds);
  EXPECT_EQ(first.birth_nanoseconds, again.birth_nanoseconds);
  EXPECT_TRUE(first.lasting);
  // A file put in its place by a rename is another file.
  WriteFile(Path("new"), "data");
  fs::rename(Path("new"), Path("file"));
  ASSERT_TRUE(platform::IdentifyFile(Open(Path("file")), other));
  EXPECT_NE(first.inode, other.inode);
}

TEST(JournalWriter, MayStillRunOnlyWhileAProcessOfItsIdRunsOnThisBoot) {
  platform::JournalWriter me = platform::ThisWriter();
  EXPECT_EQ(me.process, static_cast<uint64_t>(getpid()));
  EXPECT_TRUE(platform::MayStillRun(me));

  platform::JournalWriter ended = me;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
    _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  ended.process = static_cast<uint64_t>(child);
  EXPECT_FALSE(platform::MayStillRun(ended));

  static const unsigned char kNone[16] = {};
  if (std::memcmp(me.boot_id, kNone, 16) != 0) {
    // Written before this host last started: whatever runs under that id now is not the writer.
    platform::JournalWriter before = me;
    before.boot_id[0] ^= 1;
    EXPECT_FALSE(platform::MayStillRun(before));
  }
  // Another host's writer cannot be asked after: it may still run.
  platform::JournalWriter elsewhere = ended;
  elsewhere.host[0] = elsewhere.host[0] == 'x' ? 'y' : 'x';
  EXPECT_TRUE(platform::MayStillRun(elsewhere));
}

}  // namespace
