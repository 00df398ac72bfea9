// The journal a write-back writes, as the next run reads it: wherever its writer stopped once the
// journal stood whole (before the run's first byte, part-way, after its last), the next run trusts
// it, takes the file back to wholly old or keeps it wholly new, and removes it. The runs take each
// way the writer has: a small run whose columns are read in turn through the copy's buffer, from a
// file and from memory; one of 2 MiB whose columns are computed on threads of their own; one that
// grows the file, and one that grows it by more than a stretch of the table.
#include "run_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "copy.h"
#include "keep.h"
#include "recover.h"
#include "scratch.h"

namespace {

class RunJournalTest : public ScratchTest {};

TEST_F(RunJournalTest, WhatItWritesTheNextRunActsOn) {
  struct Case {
    const char* name;
    int64_t old_size, start, length;
    bool in_memory;
  };
  const Case cases[] = {
      {"8 KiB across pages, from a file", 1 << 20, 0x80800, 0x2000, false},
      {"8 KiB across pages, from memory", 1 << 20, 0x80800, 0x2000, true},
      {"64 bytes in one page, from a file", 1 << 20, 0x1000 - 32, 64, false},
      {"2 MiB, its columns beside", 4 << 20, 0x12345, 2 << 20, false},
      {"growing the file", 0x3000, 0x2800, 0x4000, false},
      // What grows the file is not kept: a run of more than the 64 MiB that may be kept by
      // copying, and more than one stretch of the table, the last one longer than the first
      // (2 * 16384 + 1 pieces).
      {"128 MiB growing the file, in two stretches", 1 << 20, 0x12345, 128 << 20, false},
  };
  for (const Case& c : cases) {
    const int64_t end = c.start + c.length;
    const std::string old = Pattern(static_cast<size_t>(c.old_size));
    std::string run = Pattern(static_cast<size_t>(c.length) + 7).substr(7);
    for (char& byte : run)
      byte = static_cast<char>(~byte);
    std::string whole = old;
    whole.resize(static_cast<size_t>(std::max(c.old_size, end)));
    whole.replace(static_cast<size_t>(c.start), run.size(), run);
    // The writer writes the file a block at a time: it stops at a block's edge.
    const int64_t halfway = std::max(c.start, (c.start + c.length / 2) / 4096 * 4096);
    for (int64_t done : {c.start, halfway, end}) {
      SCOPED_TRACE(std::string(c.name) + ", written up to " + std::to_string(done - c.start));
      const fs::path dest = Path("target.bin");
      WriteFile(dest, old);
      WriteFile(Path("run.bin"), run);
      platform::File file = platform::OpenExisting(dest.string());
      platform::File source = platform::OpenExisting(Path("run.bin").string());
      ASSERT_TRUE(file.IsOpen() && source.IsOpen());
      ASSERT_EQ(platform::TryLockForWriting(file), platform::Lock::kTaken);
      CopyBuffer buffer;
      ASSERT_TRUE(MakeCopyBuffer(c.length, buffer));
      KeptBytes kept;
      RunJournal journal;
      const JournaledRun journaled{.start = c.start,
                                   .length = c.length,
                                   .old_size = c.old_size,
                                   .from = c.in_memory ? nullptr : &source,
                                   .in_memory = c.in_memory ? run.data() : nullptr};
      ASSERT_TRUE(journal.Write(file, dest.string(), journaled, buffer, kept).GoesOn());
      ASSERT_TRUE(journal.IsOpen());
      // The writer's steps, up to where it stopped: the growth, then the run from its start.
      if (done > c.start && end > c.old_size) {
        ASSERT_TRUE(platform::SetFileSize(file, end));
      }
      if (done > c.start) {
        ASSERT_EQ(platform::WriteAt(file, run.data(), static_cast<size_t>(done - c.start), c.start),
                  done - c.start);
      }
      file.Close();  // as a kill closes it: the lock goes with it

      const Recovery r = RecoverFile(dest.string(), nullptr);
      EXPECT_EQ(r.found, done == end ? Found::kWhole : Found::kPutBack);
      EXPECT_TRUE(ReadFile(dest) == (done == end ? whole : old))
          << "the file is neither wholly old nor wholly new";
      EXPECT_FALSE(fs::exists(Path(".target.bin.splicant-journal"))) << "the journal stayed";
    }
  }
}

}  // namespace
