/*
 * Builds on disk, in a test's own process, the state a stopped run leaves: a journal beside the
 * file and, separately, part of the run in the file itself. PlantJournal takes its old bytes,
 * sizes and checksums from the file as it finds it, so it has to be called before WriteRunPart
 * changes that file. One header is filled step by step and drives each write, and the requested
 * stage decides where the writing ends. WithRun does the byte arithmetic in memory, so a test can
 * compare a file against it without writing anything.
 */
#include "journal_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "copy.h"
#include "journal.h"
#include "platform/platform.h"
#include "run_journal.h"

namespace {

bool PutAt(const platform::File& file, const void* bytes, size_t size, uint64_t offset) {
  return WriteWhole(file, static_cast<const char*>(bytes), static_cast<int64_t>(size),
                    static_cast<int64_t>(offset))
      .GoesOn();
}

}  // namespace

std::string PlantJournal(const fs::path& path, const PlantedRun& run, JournalStage stage) {
  const std::string old = ReadFile(path);
  platform::File file = platform::OpenExisting(path.string());
  if (!file.IsOpen()) {
    // gtest's ASSERT macros need a void function, so a failure here is recorded by hand and the
    // empty path tells the caller.
    ADD_FAILURE() << "cannot open " << path;
    return "";
  }
  journal::JournalHeader header;
  platform::FileIdentity identity;
  if (!platform::IdentifyFile(file, identity)) {
    ADD_FAILURE() << "cannot identify " << path;
    return "";
  }
  header.flags = run.flags;
  if (run.identified) {
    header.device = identity.device;
    header.inode = identity.inode;
    header.generation = JournalGeneration(identity);
  }
  header.old_size = old.size();
  header.start = run.start;
  header.length = run.bytes.size();
  // A run inside the file leaves its size alone: 100 old bytes with 20 at 90 give 110, with 20 at
  // 10 still 100.
  header.new_size = std::max<uint64_t>(old.size(), run.start + run.bytes.size());
  const platform::JournalWriter writer = platform::ThisWriter();
  std::memcpy(header.host, writer.host, sizeof header.host);
  std::memcpy(header.boot_id, writer.boot_id, sizeof header.boot_id);
  header.process_id = writer.process;
  // Needs the sizes set above; the kept and table offsets used below are read from the header
  // after this call.
  journal::LayOut(header);

  const std::string journal_path = platform::JournalPath(file, path.string());
  platform::File journal = platform::CreateJournal(journal_path);
  if (!journal.IsOpen()) {
    ADD_FAILURE() << "cannot make the journal " << journal_path;
    return "";
  }
  if (stage == JournalStage::kMade)
    return journal_path;
  char head[journal::kHeadSize];
  journal::BuildHead(header, path.filename().string(), fs::path(journal_path).filename().string(),
                     head);
  EXPECT_TRUE(PutAt(journal, head, sizeof head, 0));
  if (stage == JournalStage::kHead)
    return journal_path;
  const uint64_t kept = journal::KeptLength(header);
  // With nothing kept the write is skipped, so no pointer is formed past the old bytes when the
  // run starts beyond them.
  EXPECT_TRUE(kept == 0 || PutAt(journal, old.data() + run.start, kept, header.kept_offset));
  journal::Pieces pieces(header);
  std::vector<unsigned char> table(pieces.Count() * journal::kPieceSumsSize);
  for (uint64_t i = 0; i < pieces.Count(); ++i) {
    journal::Piece piece = pieces.At(i);
    journal::PieceSums sums;
    const size_t size = piece.end - piece.start;
    if (piece.has_old)
      sums.old_sum = journal::ChecksumOf(old.data() + piece.start, size);
    // Pieces are in file offsets, the run's bytes count from its start: for a run at 4096, a piece
    // at 8192 begins at byte 4096 of them.
    sums.new_sum = journal::ChecksumOf(run.bytes.data() + (piece.start - run.start), size);
    journal::EncodePieceSums(sums, table.data() + i * journal::kPieceSumsSize);
  }
  EXPECT_TRUE(PutAt(journal, table.data(), table.size(), header.table_offset));
  // The journal's whole length, where the table is empty too.
  EXPECT_TRUE(platform::SetFileSize(journal, static_cast<int64_t>(journal::JournalSize(header))));
  if (stage == JournalStage::kNoHeader)
    return journal_path;
  // The checksum covers the finished table, so it can be set no earlier than this, and the header
  // is encoded after it.
  header.table_checksum = journal::ChecksumOf(table.data(), table.size());
  unsigned char encoded[journal::kHeaderSize];
  journal::EncodeHeader(header, encoded);
  EXPECT_TRUE(PutAt(journal, encoded, sizeof encoded, journal::kHeaderOffset));
  return journal_path;
}

// `done` must not exceed the run's length, or more old bytes are dropped than new ones put in.
// With 10 old bytes, a run of 6 at 8 and 3 done, the result is 14 bytes ending in three zeros if
// grown, else 11.
std::string WithRun(const std::string& old, const PlantedRun& run, size_t done, bool grown) {
  std::string bytes = old;
  const size_t end = run.start + run.bytes.size();
  if (grown && bytes.size() < end)
    bytes.resize(end, '\0');
  // std::string::replace throws when its position lies past the end, so a gap before the run is
  // filled with zeros first.
  if (bytes.size() < run.start + done)
    bytes.resize(run.start + done, '\0');
  bytes.replace(run.start, done, run.bytes, 0, done);
  return bytes;
}

void WriteRunPart(const fs::path& path, const PlantedRun& run, size_t done, bool grown) {
  WriteFile(path, WithRun(ReadFile(path), run, done, grown));
}
