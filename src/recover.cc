#include "recover.h"

#include <algorithm>
#include <cstring>

#include "copy.h"
#include "platform/platform.h"
#include "run_journal.h"

namespace {

constexpr int kLockPollMilliseconds = 50;
// The most a Window holds: a run of many pieces is read a MiB at a time, not a piece at a time.
constexpr uint64_t kWindowSize = uint64_t{1} << 20;

// A file read through a window of bytes that moves forward as it is asked for what lies past
// it, never reading at or past `end`.
class Window {
 public:
  Window(const platform::File& file, uint64_t end) : file_(file), end_(end) {}
  // The `size` bytes at `offset`; null where they lie past `end` or the file could not give them.
  const unsigned char* At(uint64_t offset, size_t size) {
    if (offset >= from_ && offset - from_ + size <= filled_)
      return bytes_.data() + (offset - from_);
    if (offset > end_ || size > end_ - offset)
      return nullptr;
    size_t want =
        static_cast<size_t>(std::max<uint64_t>(std::min(kWindowSize, end_ - offset), size));
    if (bytes_.size() < want)
      bytes_.resize(want);
    from_ = offset;
    filled_ = 0;
    while (filled_ < want) {
      int64_t got = platform::ReadAt(file_, bytes_.data() + filled_, want - filled_,
                                     static_cast<int64_t>(offset + filled_));
      if (got <= 0)
        break;
      filled_ += static_cast<size_t>(got);
    }
    return filled_ >= size ? bytes_.data() : nullptr;
  }

 private:
  const platform::File& file_;
  uint64_t end_;
  std::vector<unsigned char> bytes_;
  uint64_t from_ = 0;
  size_t filled_ = 0;
};

// One journal found beside one file, both open, the file locked.
class Recoverer {
 public:
  Recoverer(platform::File& journal, const platform::File& file, Recovery& result)
      : journal_(journal), file_(file), r_(result) {}

  // Whether the header is there at all; false for a journal of a run killed before it wrote the
  // header, which it writes last of the journal and before anything of the file.
  bool ReadHeader() {
    int64_t size = 0;
    if (!platform::FileSize(journal_, size))
      return false;
    size_ = static_cast<uint64_t>(size);
    unsigned char bytes[journal::kHeaderSize];
    if (size_ < journal::kHeaderOffset + journal::kHeaderSize)
      return false;
    Window window(journal_, size_);
    const unsigned char* at = window.At(journal::kHeaderOffset, journal::kHeaderSize);
    if (at == nullptr)
      return false;
    std::memcpy(bytes, at, sizeof bytes);
    if (!journal::DecodeHeader(bytes, sizeof bytes, header_))
      return false;
    r_.start = header_.start;
    r_.length = header_.length;
    r_.old_size = header_.old_size;
    return true;
  }

  const journal::JournalHeader& header() const { return header_; }

  // Whether the journal is whole as its writer wrote it: its table as its checksum says, and
  // every piece's kept bytes as the table says.
  bool Whole() {
    if (size_ < journal::JournalSize(header_))
      return false;
    const uint64_t table_end = header_.table_offset + header_.piece_count * journal::kPieceSumsSize;
    Window table(journal_, table_end);
    journal::Checksum sum;
    for (uint64_t at = header_.table_offset; at < table_end;) {
      size_t step = static_cast<size_t>(std::min(kWindowSize, table_end - at));
      const unsigned char* bytes = table.At(at, step);
      if (bytes == nullptr)
        return false;
      sum.Add(bytes, step);
      at += step;
    }
    if (sum.Value() != header_.table_checksum)
      return false;
    Window kept(journal_, header_.kept_offset + journal::KeptLength(header_));
    journal::ExpectChecksumsOver(journal::KeptLength(header_));
    journal::Pieces pieces(header_);
    for (uint64_t i = 0; i < pieces.Count(); ++i) {
      journal::Piece piece = pieces.At(i);
      if (!piece.has_old)
        break;  // the pieces with old bytes come first
      journal::PieceSums sums;
      if (!SumsOf(table, i, sums))
        return false;
      const size_t size = static_cast<size_t>(piece.end - piece.start);
      const unsigned char* bytes = kept.At(KeptAt(piece), size);
      if (bytes == nullptr || journal::ChecksumOf(bytes, size) != sums.old_sum)
        return false;
    }
    return true;
  }

  // Decides what the file's bytes now say, each piece's state kept where it is to be put back.
  // `strict`: every piece below the file's size must hold the old or the new bytes, or the
  // journal is not the file's (where the file's identity does not last, its bytes stand for it).
  // False where the file could not be read.
  // `made`: the earlier run was making the file, and `foreign` says whether it holds anything
  // but the run's bytes and zeros (bytes the file system gave the growth).
  bool Decide(uint64_t size_now, bool strict, bool made, journal::Decision& decision,
              bool& foreign) {
    const uint64_t table_end = header_.table_offset + header_.piece_count * journal::kPieceSumsSize;
    Window table(journal_, table_end);
    Window bytes(file_, std::min(size_now, header_.new_size));
    journal::ExpectChecksumsOver(header_.length);
    journal::Pieces pieces(header_);
    bool failed = false;
    foreign = false;
    put_.assign(static_cast<size_t>(pieces.Count()), false);
    decision = journal::Decide(header_, size_now, [&](uint64_t index) {
      journal::Piece piece = pieces.At(index);
      journal::PieceSums sums;
      const size_t size = static_cast<size_t>(piece.end - piece.start);
      const unsigned char* now = bytes.At(piece.start, size);
      if (now == nullptr || !SumsOf(table, index, sums)) {
        failed = true;
        return journal::PieceState::kNeither;
      }
      journal::PieceState state = journal::StateOf(piece, sums, journal::ChecksumOf(now, size));
      if (state == journal::PieceState::kNew && piece.has_old)
        put_[static_cast<size_t>(index)] = true;
      // Past the old size, zeros are the growth the run had not yet written over.
      if (state == journal::PieceState::kNeither &&
          ((strict && (piece.has_old || !AllZero(now, size))) || (made && !AllZero(now, size))))
        foreign = true;
      return state;
    });
    // The part of a piece that the file's end cuts, which Decide does not look at: a made file
    // must hold zeros there. Pieces end at the file's blocks and at the run's end.
    const uint64_t cut_piece =
        std::max(header_.start, size_now / journal::kBlockSize * journal::kBlockSize);
    if (made && !failed && cut_piece < size_now && size_now < header_.start + header_.length) {
      const size_t size = static_cast<size_t>(size_now - cut_piece);
      const unsigned char* tail = bytes.At(cut_piece, size);
      if (tail == nullptr)
        failed = true;
      else if (!AllZero(tail, size))
        foreign = true;
    }
    return !failed;
  }

  // Gives the pieces that hold the earlier run's bytes their old ones back, then cuts the
  // growth away where `cut`. False where a write failed: the journal then still holds all.
  bool PutBack(bool cut) {
    Window kept(journal_, header_.kept_offset + journal::KeptLength(header_));
    journal::Pieces pieces(header_);
    for (uint64_t i = 0; i < pieces.Count(); ++i) {
      if (!put_[static_cast<size_t>(i)])
        continue;
      journal::Piece piece = pieces.At(i);
      const size_t size = static_cast<size_t>(piece.end - piece.start);
      const unsigned char* old = kept.At(KeptAt(piece), size);
      if (old == nullptr ||
          !WriteWhole(file_, reinterpret_cast<const char*>(old), static_cast<int64_t>(size),
                      static_cast<int64_t>(piece.start))
               .GoesOn())
        return Failed();
    }
    if (cut && !platform::SetFileSize(file_, static_cast<int64_t>(header_.old_size)))
      return Failed();
    return true;
  }

 private:
  static bool AllZero(const unsigned char* bytes, size_t size) {
    return std::all_of(bytes, bytes + size, [](unsigned char byte) { return byte == 0; });
  }

  uint64_t KeptAt(const journal::Piece& piece) const {
    return header_.kept_offset + (piece.start - header_.start);
  }

  bool SumsOf(Window& table, uint64_t index, journal::PieceSums& sums) {
    const unsigned char* entry =
        table.At(header_.table_offset + index * journal::kPieceSumsSize, journal::kPieceSumsSize);
    if (entry == nullptr)
      return false;
    sums = journal::DecodePieceSums(entry);
    return true;
  }

  bool Failed() {
    r_.error = platform::LastError();
    return false;
  }

  platform::File& journal_;
  const platform::File& file_;
  Recovery& r_;
  journal::JournalHeader header_;
  uint64_t size_ = 0;
  std::vector<bool> put_;  // for each piece: it holds the new bytes, and had old ones
};

// The journal found where its file's name leads to nothing: a run that was to make the file was
// killed before it made it, or once the file was removed again. Such a journal goes: one whose
// header is not whole, whose run never began, and one of a file that was to be made; never one
// that keeps an existing file's bytes, nor one whose writer may still be at work, which holds
// the journal's lock (where the file system has none, its header names the writer).
void ForgetWithoutFile(const std::string& path, platform::File& journal) {
  bool no_locks = false;
  if (platform::TryLockForWriting(journal, no_locks) != platform::Lock::kTaken)
    return;
  const platform::File none;
  Recovery ignored;
  Recoverer recoverer(journal, none, ignored);
  if (recoverer.ReadHeader()) {
    const journal::JournalHeader& header = recoverer.header();
    if ((header.flags & journal::kFileDidNotExist) == 0)
      return;
    platform::JournalWriter writer;
    std::memcpy(writer.host, header.host, sizeof writer.host);
    std::memcpy(writer.boot_id, header.boot_id, sizeof writer.boot_id);
    writer.process = header.process_id;
    if (no_locks && platform::MayStillRun(writer))
      return;
  } else if (no_locks) {
    return;  // a writer without locks may still be writing its header
  }
  platform::RemoveJournal(path, journal);
}

Recovery NotUsed(Recovery& r, Unused why, int error = 0) {
  r.found = Found::kNotUsed;
  r.unused = why;
  r.error = error;
  return r;
}

Recovery Refused(Recovery& r, int error) {
  r.found = Found::kRefused;
  r.error = error;
  return r;
}

}  // namespace

Recovery RecoverFile(const std::string& name, const Watcher* watcher, const Recovery* done) {
  Recovery r;
  r.journal = platform::JournalPathFor(name);
  if (r.journal.empty() || (done != nullptr && r.journal == done->journal))
    return r;
  // The one look a run with no journal makes: one open that fails.
  platform::File journal = platform::OpenJournal(r.journal);
  if (!journal.IsOpen()) {
    if (platform::IsMissing(platform::LastError()))
      return r;
    return NotUsed(r, Unused::kUntrusted, platform::LastError());
  }
  platform::FileIdentity which;
  if (platform::IdentifyFile(journal, which)) {
    if (done != nullptr && done->opened && done->journal_device == which.device &&
        done->journal_inode == which.inode)
      return r;
    r.opened = true;
    r.journal_device = which.device;
    r.journal_inode = which.inode;
  }
  // Opened as the destination is, so that what is put back goes through the same door; a stream,
  // a device or a directory has nothing of a journal's.
  if (!platform::LeadsToRegularFile(name)) {
    if (!platform::EntryExists(name) && !platform::IsDirectory(name))
      ForgetWithoutFile(r.journal, journal);
    return r;
  }
  platform::File file = platform::OpenExisting(name);
  platform::FileFacts facts;
  if (!file.IsOpen() || !platform::Examine(file, facts) || facts.device || facts.stream)
    return r;
  // The writer holds the lock until its journal is gone: taken, the writer has ended, and a
  // journal still there is one a kill or a power cut left.
  bool no_locks = false;
  for (bool told = false;;) {
    platform::Lock lock = platform::TryLockForWriting(file, no_locks);
    if (lock == platform::Lock::kTaken) {
      if (told && watcher != nullptr)
        watcher->Tell({WriteEvent::kLockTaken});
      break;
    }
    if (lock == platform::Lock::kFailed)
      return NotUsed(r, Unused::kUnlockable, platform::LastError());
    if (!told && watcher != nullptr)
      watcher->Tell({WriteEvent::kWaitingForLock});
    told = true;
    platform::Sleep(kLockPollMilliseconds);
  }
  // The writer that held it may have ended well, its journal removed, or have grown or cut the
  // file before it was killed: the file is looked at again.
  if (!platform::Examine(file, facts))
    return r;
  journal.Close();
  journal = platform::OpenJournal(r.journal);
  if (!journal.IsOpen()) {
    if (platform::IsMissing(platform::LastError()))
      return r;
    return NotUsed(r, Unused::kUntrusted, platform::LastError());
  }
  if (!platform::TrustJournal(journal, file))
    return NotUsed(r, Unused::kUntrusted);
  Recoverer recoverer(journal, file, r);
  if (!recoverer.ReadHeader()) {
    // A run killed before its first write to the file; where no lock kept its writer apart, one
    // that may still be writing its journal, which is left to it.
    if (no_locks)
      return NotUsed(r, Unused::kWriterMayRun);
    platform::RemoveJournal(r.journal, journal);
    return r;
  }
  const journal::JournalHeader& header = recoverer.header();
  if (no_locks) {
    platform::JournalWriter writer;
    std::memcpy(writer.host, header.host, sizeof writer.host);
    std::memcpy(writer.boot_id, header.boot_id, sizeof writer.boot_id);
    writer.process = header.process_id;
    if (platform::MayStillRun(writer))
      return NotUsed(r, Unused::kWriterMayRun);
  }
  platform::FileIdentity identity;
  if (!platform::IdentifyFile(file, identity))
    return NotUsed(r, Unused::kNotItsFile, platform::LastError());
  const uint64_t size_now = static_cast<uint64_t>(facts.size);
  // A device's number may change once the disk is mounted again (found in another order, a loop
  // device attached anew), within a boot as across boots; the journal stands on the file's own
  // device all the same (TrustJournal), so the inode and its generation tell the file.
  // A file the earlier run was making may have been killed before its identity was written into
  // the header, which it is as soon as the file exists: its sizes stand for it then too.
  const bool made = (header.flags & journal::kFileDidNotExist) != 0;
  if (identity.lasting && !(made && header.inode == 0)) {
    if (identity.inode != header.inode ||
        (header.generation != 0 && JournalGeneration(identity) != header.generation))
      return NotUsed(r, Unused::kNotItsFile);
  } else if (size_now < header.old_size || size_now > header.new_size) {
    // Its place beside the name stands for its identity, and the sizes the run leaves it at.
    return NotUsed(r, Unused::kNotItsFile);
  }
  if (!recoverer.Whole()) {
    // A writer asked to outlast a power cut writes no byte of its run before the whole journal
    // is on the disk: one of its journals that a cut left incomplete is of a run that never
    // began, and goes. Any other is not to be trusted with the file.
    if ((header.flags & journal::kDurable) != 0) {
      platform::RemoveJournal(r.journal, journal);
      return r;
    }
    return NotUsed(r, Unused::kUntrusted);
  }
  journal::Decision decision;
  bool foreign = false;
  if (!recoverer.Decide(size_now, !identity.lasting && !made, made, decision, foreign))
    return Refused(r, platform::LastError());
  if (made && decision.verdict != journal::Verdict::kWhole) {
    // A file the earlier run was making holds nothing of anyone else's while it holds only the
    // run's bytes and zeros and ends at or before the run's end: it goes, as a run ended by an
    // interrupt would have removed it.
    if (foreign || size_now > header.start + header.length)
      return NotUsed(r, Unused::kMadeFileHoldsMore);
    platform::FreshFile fresh{std::move(file), name, "", true};
    if (!platform::Discard(fresh))
      return Refused(r, platform::LastError());
    platform::SyncDirectoryOf(name);
    platform::RemoveJournal(r.journal, journal);
    r.found = Found::kRemoved;
    return r;
  }
  if (foreign && !made)
    return NotUsed(r, Unused::kNotItsFile);
  switch (decision.verdict) {
    case journal::Verdict::kRefuse:
      r.neither = std::move(decision.neither);
      return Refused(r, 0);
    case journal::Verdict::kPutBack:
      if (!recoverer.PutBack(decision.cut))
        return Refused(r, r.error);
      r.cut = decision.cut;
      r.found = Found::kPutBack;
      break;
    case journal::Verdict::kWhole:
      r.found = Found::kWhole;
      break;
  }
  // What the file holds now outlasts a power cut before its journal goes.
  if (!platform::SyncToDevice(file)) {
    r.found = Found::kRefused;
    r.error = platform::LastError();
    return r;
  }
  platform::RemoveJournal(r.journal, journal);
  return r;
}
