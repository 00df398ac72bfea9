#include "run_journal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "journal.h"

namespace {

// The run's old and new bytes are read for the table in windows of this many bytes each.
constexpr int64_t kWindow = int64_t{64} << 10;

// The table is computed in stretches of this many pieces (64 MiB of the run): each column of a
// stretch is held as checksums, 128 KiB, until the stretch's part of the table is written.
constexpr uint64_t kStretch = 16384;
// A run of fewer pieces (1 MiB) has its columns computed in turn: a thread costs more than that.
// For the same reason a stretch takes up to this many pieces more where no more would be left
// after it (a run of 64 MiB at an odd offset has 16385).
constexpr uint64_t kBeside = 256;

// The pieces of the stretch that begins at piece `first` of `count`: kStretch + kBeside at most.
uint64_t StretchFrom(uint64_t first, uint64_t count) {
  const uint64_t left = count - first;
  return left <= kStretch + kBeside ? left : kStretch;
}

// The table is written in blocks of this many bytes.
constexpr size_t kTableBlock = 4096;
static_assert(kTableBlock % journal::kPieceSumsSize == 0);

constexpr std::string_view kSuffix = ".splicant-journal";

Outcome JournalFailed(int error) {
  return Outcome::Because(Ending::kWriteFailed, Cause::kJournalFailed, error);
}

Outcome Put(const platform::File& journal, const void* bytes, size_t size, uint64_t offset) {
  Outcome written = WriteWhole(journal, static_cast<const char*>(bytes), static_cast<int64_t>(size),
                               static_cast<int64_t>(offset));
  return written.GoesOn() ? written : JournalFailed(written.error);
}

// What the journal says of the file, but for the table's checksum; of a file still to be made
// (`file` null), that it did not exist, and no identity yet.
journal::JournalHeader HeaderFor(const platform::File* file, const JournaledRun& run) {
  journal::JournalHeader header;
  platform::FileIdentity identity;
  if (file == nullptr) {
    header.flags |= journal::kFileDidNotExist;
  } else if (platform::IdentifyFile(*file, identity)) {
    header.device = identity.device;
    header.inode = identity.inode;
    header.generation = JournalGeneration(identity);
  }
  if (run.durable)
    header.flags |= journal::kDurable;
  header.start = static_cast<uint64_t>(run.start);
  header.length = static_cast<uint64_t>(run.length);
  header.old_size = static_cast<uint64_t>(run.old_size);
  header.new_size = std::max(header.old_size, header.start + header.length);
  journal::LayOut(header);
  const platform::JournalWriter writer = platform::ThisWriter();
  static_assert(sizeof writer.host == sizeof header.host);
  static_assert(sizeof writer.boot_id == sizeof header.boot_id);
  std::memcpy(header.host, writer.host, sizeof header.host);
  std::memcpy(header.boot_id, writer.boot_id, sizeof header.boot_id);
  header.process_id = writer.process;
  return header;
}

// The file's name as the journal's directory holds it, and the journal's own: the last parts of
// the journal's path.
struct Names {
  std::string_view file, journal;
};
Names NamesIn(const std::string& path) {
  std::string_view journal = path;
  if (size_t slash = journal.find_last_of('/'); slash != std::string_view::npos)
    journal.remove_prefix(slash + 1);
  std::string_view file = journal;
  file.remove_prefix(std::min<size_t>(1, file.size()));  // the leading dot
  if (file.size() >= kSuffix.size())
    file.remove_suffix(kSuffix.size());
  return {file, journal};
}

// One column of the table over one stretch of pieces: the checksums of the pieces' old bytes,
// read from the file as it stands before the run, or of their new bytes, read from the source or
// from the memory that holds the run. Each is a read of the whole run, so the two are computed
// on threads of their own while the kept bytes are written; they only read, and end early once
// `stop` is set.
struct Column {
  const journal::Pieces* pieces = nullptr;
  bool old = false;  // pieces past the old size have no old bytes: their sum stays 0
  const platform::File* file = nullptr;
  const char* in_memory = nullptr;  // else read from `file`
  int64_t shift = 0;                // the bytes for the file's offset `o` are at `o + shift`
  int64_t end = 0;                  // the end of what the column reads, in the file's offsets
  char* window = nullptr;           // window_size bytes: `owned`, or the copy's buffer
  std::unique_ptr<char[]> owned;
  int64_t window_size = 0;  // at most kWindow
  std::unique_ptr<uint64_t[]> sums;
  uint64_t first = 0;
  uint64_t count = 0;
  const std::atomic<bool>* stop = nullptr;
  Outcome outcome;
};

void Compute(void* context) {
  Column& column = *static_cast<Column*>(context);
  column.outcome = {};
  int64_t window_start = 0, window_end = 0;
  const char* bytes = nullptr;
  for (uint64_t i = 0; i < column.count; ++i) {
    const journal::Piece piece = column.pieces->At(column.first + i);
    column.sums[i] = 0;
    if (column.old && !piece.has_old)
      continue;
    const int64_t piece_start = static_cast<int64_t>(piece.start);
    const int64_t piece_end = static_cast<int64_t>(piece.end);
    if (piece_end > window_end) {
      if (column.stop->load(std::memory_order_relaxed)) {
        column.outcome = Outcome::Ended(Ending::kInterrupted);
        return;
      }
      window_start = piece_start;
      // Not window_start + window_size, which may lie past the largest offset.
      window_end = window_start + std::min(column.end - window_start, column.window_size);
      if (column.in_memory != nullptr) {
        bytes = column.in_memory + (window_start + column.shift);
      } else {
        column.outcome = ReadWhole(*column.file, column.window, window_end - window_start,
                                   window_start + column.shift);
        if (!column.outcome.GoesOn())
          return;
        bytes = column.window;
      }
    }
    column.sums[i] = journal::ChecksumOf(bytes + (piece_start - window_start),
                                         static_cast<size_t>(piece_end - piece_start));
  }
}

// Sets `stop` when it goes out of scope: a column still computed when the journal is given up
// ends at its next window, not at the end of its stretch.
struct StopOnLeaving {
  std::atomic<bool>& stop;
  ~StopOnLeaving() { stop.store(true, std::memory_order_relaxed); }
};

}  // namespace

uint64_t JournalGeneration(const platform::FileIdentity& identity) {
  if (identity.generation != 0)
    return identity.generation;
  return static_cast<uint64_t>(identity.birth_seconds) * 1000000000u + identity.birth_nanoseconds;
}

Outcome RunJournal::Write(const platform::File& file, const std::string& name,
                          const JournaledRun& run, CopyBuffer& buffer, KeptBytes& kept) {
  path_ = platform::JournalPath(file, name);
  if (!path_.empty())
    journal_ = platform::CreateJournal(path_);
  // Only beside the file on its own file system is it found and trusted again, and can it share
  // the file's blocks: where the name leads through another mount, it stands for nothing.
  platform::FileIdentity of_file;
  if (journal_.IsOpen() &&
      (!platform::IdentifyFile(file, of_file) || !platform::IdentifyFile(journal_, identity_) ||
       of_file.device != identity_.device))
    Remove(false);
  if (!journal_.IsOpen())
    return {};
  Outcome filled = Fill(&file, run, buffer, kept);
  if (filled.GoesOn() && kept.how != KeptBytes::How::kLeftOut)
    return filled;
  // Too large to keep, or not written whole: the journal goes again, and an undo within this
  // run has nothing of it. One the journal's own file system or a limit of the process refused
  // (full, too large for `ulimit -f`) is a journal that cannot stand there: the run goes on
  // without, as where none could be made.
  const bool left_out = filled.GoesOn();
  kept = KeptBytes{};
  if (left_out)
    kept.how = KeptBytes::How::kLeftOut;
  Remove(false);
  if (filled.cause == Cause::kJournalFailed) {
    failure_ = filled;
    return {};
  }
  return filled;
}

Outcome RunJournal::WriteForMade(const std::string& name, const JournaledRun& run) {
  path_ = platform::JournalPathFor(name);
  if (!path_.empty())
    journal_ = platform::CreateJournal(path_);
  if (journal_.IsOpen() && !platform::IdentifyFile(journal_, identity_))
    Remove(false);
  if (!journal_.IsOpen())
    return {};
  // Held until it goes: with no file beside it yet, nothing else tells a later run that its
  // writer is still at work. A file system without locks leaves the header's writer to tell.
  platform::TryLockForWriting(journal_);
  CopyBuffer unused;
  KeptBytes nothing;
  Outcome filled = Fill(nullptr, run, unused, nothing);
  if (filled.GoesOn())
    return filled;
  Remove(false);
  if (filled.cause == Cause::kJournalFailed) {
    failure_ = filled;
    return {};
  }
  return filled;
}

Outcome RunJournal::Identify(const platform::File& made, bool durable) {
  if (!journal_.IsOpen())
    return {};
  // As for a file that existed: only beside it on its own file system does it stand for it.
  platform::FileIdentity identity;
  if (!platform::IdentifyFile(made, identity) || identity.device != identity_.device) {
    Remove(false);
    return {};
  }
  header_.device = identity.device;
  header_.inode = identity.inode;
  header_.generation = JournalGeneration(identity);
  if (Outcome written = PutFront(); !written.GoesOn())
    return written;
  if (durable && (!platform::SyncToDevice(journal_) || !platform::SyncDirectoryOf(path_)))
    return JournalFailed(platform::LastError());
  return {};
}

Outcome RunJournal::PutFront(char* room) {
  // The head, for a person who opens the file, and the header after it, in one write.
  std::unique_ptr<char[]> front;
  if (room == nullptr) {
    front.reset(new (std::nothrow) char[journal::kHeadSize + journal::kHeaderSize]);
    if (front == nullptr)
      return Outcome::Because(Ending::kWriteFailed, Cause::kNotKept);
    room = front.get();
  }
  const Names names = NamesIn(path_);
  journal::BuildHead(header_, names.file, names.journal, room);
  journal::EncodeHeader(header_, reinterpret_cast<unsigned char*>(room + journal::kHeaderOffset));
  return Put(journal_, room, journal::kHeadSize + journal::kHeaderSize, 0);
}

Outcome RunJournal::Fill(const platform::File* file, const JournaledRun& run, CopyBuffer& buffer,
                         KeptBytes& kept) {
  journal::JournalHeader header = HeaderFor(file, run);
  const journal::Pieces pieces(header);
  const uint64_t count = pieces.Count();
  const int64_t end = run.start + run.length;
  const int64_t kept_end = std::min(end, run.old_size);

  // The table's two columns, begun first, so that they are computed while the kept bytes are
  // written: each piece's old bytes as the file holds them before the run, and its new bytes as
  // the source holds them now, in windows, never whole.
  std::atomic<bool> stop{false};
  Column olds, news;
  for (Column* column : {&olds, &news}) {
    column->pieces = &pieces;
    column->stop = &stop;
    column->sums.reset(new (std::nothrow) uint64_t[std::min(count, kStretch + kBeside)]);
    if (column->sums == nullptr)
      return Outcome::Because(Ending::kWriteFailed, Cause::kNotKept);
  }
  olds.old = true;
  olds.file = file;  // read only for pieces below the old size, which a file to be made has none of
  olds.end = kept_end;
  news.file = run.from;
  news.in_memory = run.in_memory;
  news.shift = run.src_pos - run.start;
  news.end = end;
  // No larger than the run: a piece is never longer, and a window starts at a piece. A small
  // run's columns are computed in turn before its kept bytes are written, and read through the
  // copy's buffer where it is large enough, which then takes the kept bytes, the table and the
  // head: each page of memory a run touches first costs it more than a system call.
  olds.window_size = news.window_size = std::min(kWindow, run.length);
  const bool in_turn = count < kBeside;
  char* const scratch = in_turn ? buffer.bytes.get() : nullptr;
  for (Column* column : {&olds, &news}) {
    if (column == &news && run.in_memory != nullptr)
      continue;
    if (scratch != nullptr && buffer.size >= column->window_size) {
      column->window = scratch;
      buffer.zeroed = false;
      continue;
    }
    column->owned.reset(new (std::nothrow) char[static_cast<size_t>(column->window_size)]);
    if (column->owned == nullptr)
      return Outcome::Because(Ending::kWriteFailed, Cause::kNotKept);
    column->window = column->owned.get();
  }
  journal::ExpectChecksumsOver(2 * static_cast<uint64_t>(run.length));
  if (file != nullptr)
    platform::Settle(*file);
  if (run.from != nullptr)
    platform::Settle(*run.from);
  platform::Helper old_helper, new_helper;
  StopOnLeaving stop_on_leaving{stop};
  auto begin = [&](uint64_t first) {
    for (Column* column : {&olds, &news}) {
      column->first = first;
      column->count = StretchFrom(first, count);
    }
    if (count < kBeside) {
      Compute(&olds);
      Compute(&news);
      return;
    }
    old_helper.Run(Compute, &olds);
    new_helper.Run(Compute, &news);
  };
  begin(0);

  // The bytes the run replaces, where the layout puts them: offsets a multiple of 1 MiB apart
  // from the file's, so that blocks can be shared.
  if (file != nullptr) {
    const int64_t base = run.start - static_cast<int64_t>(journal::KeptOffset(header.start));
    Outcome kept_there = KeepInJournal(*file, run.start, kept_end, journal_, base, buffer, kept);
    if (kept_there.cause == Cause::kKeepingFailed)
      return JournalFailed(kept_there.error);
    if (!kept_there.GoesOn() || kept.how == KeptBytes::How::kLeftOut)
      return kept_there;
  }

  // On the heap, as the windows are: the write-back runs under small stack limits too.
  std::unique_ptr<unsigned char[]> table_block;
  unsigned char* table = nullptr;
  if (scratch != nullptr && buffer.size >= static_cast<int64_t>(kTableBlock)) {
    table = reinterpret_cast<unsigned char*>(scratch);
    buffer.zeroed = false;
  } else {
    table_block.reset(new (std::nothrow) unsigned char[kTableBlock]);
    if (table_block == nullptr)
      return Outcome::Because(Ending::kWriteFailed, Cause::kNotKept);
    table = table_block.get();
  }
  size_t in_table = 0;
  uint64_t table_at = header.table_offset;
  journal::Checksum table_sum;
  for (uint64_t first = 0; first < count;) {
    old_helper.Wait();
    new_helper.Wait();
    if (platform::Interrupted())
      return Outcome::Ended(Ending::kInterrupted);
    if (const Outcome& read = olds.outcome; !read.GoesOn())
      return Outcome::Because(Ending::kWriteFailed, Cause::kNotKept,
                              read.cause == Cause::kSystem ? read.error : 0);
    if (!news.outcome.GoesOn())
      return news.outcome;
    for (uint64_t i = 0; i < olds.count; ++i) {
      journal::EncodePieceSums({.old_sum = olds.sums[i], .new_sum = news.sums[i]},
                               table + in_table);
      in_table += journal::kPieceSumsSize;
      if (in_table == kTableBlock || first + i + 1 == count) {
        if (Outcome written = Put(journal_, table, in_table, table_at); !written.GoesOn())
          return written;
        table_sum.Add(table, in_table);
        table_at += in_table;
        in_table = 0;
      }
    }
    const uint64_t next = first + olds.count;
    if (next < count)
      begin(next);
    first = next;
  }
  header.table_checksum = table_sum.Value();

  // The head and the header last: a journal without a whole header is one whose run never
  // began.
  header_ = header;
  const bool front_fits =
      scratch != nullptr &&
      buffer.size >= static_cast<int64_t>(journal::kHeadSize + journal::kHeaderSize);
  if (front_fits)
    buffer.zeroed = false;
  if (Outcome written = PutFront(front_fits ? scratch : nullptr); !written.GoesOn())
    return written;
  if (run.durable && (!platform::SyncToDevice(journal_) || !platform::SyncDirectoryOf(path_)))
    return JournalFailed(platform::LastError());
  return {};
}

bool RunJournal::Remove(bool durable) {
  if (!journal_.IsOpen())
    return true;
  if (platform::RemoveJournal(path_, journal_))
    return !durable || platform::SyncDirectoryOf(path_);
  // Not removed. Where the name no longer leads to it, no later run finds it; where it still
  // does, it is cut to nothing, which a later run takes for a journal whose run never began.
  platform::File again = platform::OpenJournal(path_);
  if (!again.IsOpen())
    return platform::IsMissing(platform::LastError());
  platform::FileIdentity now;
  if (!platform::IdentifyFile(again, now))
    return false;
  if (now.device != identity_.device || now.inode != identity_.inode)
    return true;
  return platform::SetFileSize(again, 0) && (!durable || platform::SyncToDevice(again));
}
