// The journal a run over an existing file keeps beside it, `.NAME.splicant-journal`: the bytes the
// run replaces, written before the run is, so that a later run that finds it can put them back.
// This module holds all of it that needs no file system: the layout, its encoding and checking, the
// pieces the run is checked in, and the rule that decides what a later run does with a journal it
// finds. It reads and writes no file itself.
//
// The layout, all fixed fields little-endian, every checksum XXH3-64:
//   from 0, 4096 bytes: a plain-text head for a person who opens the file (BuildHead);
//   from 4096, kHeaderSize bytes: the header (EncodeHeader);
//   from KeptOffset(start), KeptLength bytes: the bytes the run replaces, from the run's start up
//     to the old size; placed at 1 MiB + (start mod 1 MiB), so that blocks of any file system up
//     to 1 MiB line up with the file's and can be shared;
//   from TableOffset, 16 bytes a piece: the table, from the first 1 MiB boundary at or past the
//     kept bytes' end, so that no block the kept bytes share with the file holds any of it (a
//     block shared back whole would carry it into the file past the run): for each piece its old
//     bytes' checksum and its new bytes' checksum (EncodePieceSums).
#ifndef SPLICANT_JOURNAL_H_
#define SPLICANT_JOURNAL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace journal {

constexpr size_t kHeadSize = 4096;
constexpr uint64_t kHeaderOffset = kHeadSize;
constexpr size_t kHeaderSize = 200;
constexpr uint64_t kBlockSize = 4096;
constexpr uint64_t kKeptAlignment = uint64_t{1} << 20;
constexpr size_t kPieceSumsSize = 16;
constexpr size_t kHostSize = 64;
constexpr size_t kBootIdSize = 16;
constexpr uint32_t kVersion = 1;

// The header's flags.
constexpr uint32_t kFileDidNotExist = 1u << 0;
// The journal and the file were flushed to the medium before the run was written.
constexpr uint32_t kDurable = 1u << 1;

struct JournalHeader {
  uint32_t flags = 0;
  // What the file was when the journal was written: a later run checks that the journal is the
  // file's own. `generation` is the file's generation or birth time where the system gives one,
  // else 0.
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t generation = 0;
  uint64_t old_size = 0;
  // max(old_size, start + length): the run never makes the file shorter.
  uint64_t new_size = 0;
  uint64_t start = 0;
  uint64_t length = 0;
  // Where the layout puts them (LayOut sets these three from the four above).
  uint64_t kept_offset = 0;
  uint64_t table_offset = 0;
  uint64_t piece_count = 0;
  // The writer: its host name (NUL padded; a name of all 64 bytes has no NUL), the system's boot
  // id and its process id, so that a later run can tell whether the writer may still be running.
  char host[kHostSize] = {};
  unsigned char boot_id[kBootIdSize] = {};
  uint64_t process_id = 0;
  // Of the whole table's bytes, as written.
  uint64_t table_checksum = 0;
  bool operator==(const JournalHeader&) const = default;
};

// Fills `out` with the header, its version and magic, and its own checksum last.
void EncodeHeader(const JournalHeader& header, unsigned char out[kHeaderSize]);
// False where `size` is short of kHeaderSize, the magic, the version or the checksum is wrong,
// a flag is unknown, or the fields do not hold together: start + length past the largest file
// offset, a new size other than max(old size, start + length), an old size other than 0 for a
// file that did not exist, kept bytes, table or piece count other than where the layout puts
// them, a host name with bytes after its padding, or a journal that would end past the largest
// file offset.
bool DecodeHeader(const unsigned char* data, size_t size, JournalHeader& header);

// Where the kept bytes of a run starting at `start` begin in the journal.
uint64_t KeptOffset(uint64_t start);
// min(start + length, old size) - start, or 0 where the run starts at or past the old size.
uint64_t KeptLength(const JournalHeader& header);
// At the first 1 MiB boundary at or past the kept bytes' end.
uint64_t TableOffset(const JournalHeader& header);
// The journal's whole length: up to the table's end.
uint64_t JournalSize(const JournalHeader& header);
// Sets kept_offset, table_offset and piece_count from start, length and old_size.
void LayOut(JournalHeader& header);

// One piece of the run: [start, end), within one 4096-byte block of the file and on one side of
// the old size. A piece with `has_old` false lies at or past the old size and has no old bytes.
struct Piece {
  uint64_t start = 0;
  uint64_t end = 0;
  bool has_old = false;
  bool operator==(const Piece&) const = default;
};

// The run's pieces: the file's 4096-aligned blocks clipped to [start, start + length) and split
// at the old size, worked out one at a time (a run of 64 MiB has 16384 of them).
class Pieces {
 public:
  Pieces(uint64_t start, uint64_t length, uint64_t old_size);
  explicit Pieces(const JournalHeader& header)
      : Pieces(header.start, header.length, header.old_size) {}
  uint64_t Count() const { return count_; }
  // The piece at `index` < Count(), in the order of the file.
  Piece At(uint64_t index) const;

 private:
  uint64_t start_;
  uint64_t end_;
  uint64_t old_size_;
  uint64_t first_block_;
  // The index of the piece that ends at the old size inside a block, or Count() where the old
  // size splits no block of the run.
  uint64_t split_;
  uint64_t count_;
};

// A piece's entry in the table. `old_sum` is the checksum of the piece's old bytes; a piece
// past the old size has none, and its field is 0 and unused.
struct PieceSums {
  uint64_t old_sum = 0;
  uint64_t new_sum = 0;
};
void EncodePieceSums(const PieceSums& sums, unsigned char out[kPieceSumsSize]);
PieceSums DecodePieceSums(const unsigned char in[kPieceSumsSize]);

uint64_t ChecksumOf(const void* data, size_t size);
// Before checksums of `bytes` in all (a journal's table, a later run's check of one): from
// kWideChecksumsFrom on, ChecksumOf goes through the processor's widest unit where it has one
// (the same values, in about half the time). Asking the processor costs, in a virtual machine,
// about what hashing that much does, so it is asked only then, and once. Called before any
// thread makes checksums.
inline constexpr uint64_t kWideChecksumsFrom = uint64_t{1} << 20;
void ExpectChecksumsOver(uint64_t bytes);

// A checksum of bytes read in steps: the same value ChecksumOf gives for them all at once.
class Checksum {
 public:
  Checksum();
  ~Checksum();
  Checksum(const Checksum&) = delete;
  Checksum& operator=(const Checksum&) = delete;
  void Add(const void* data, size_t size);
  uint64_t Value() const;
  // Starts again from no bytes.
  void Reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What a piece of the file holds now: its old bytes, its new bytes, both (its new bytes are its
// old ones) or neither.
enum class PieceState { kOld, kNew, kBoth, kNeither };
// The state of a piece whose bytes now have the checksum `now`.
PieceState StateOf(const Piece& piece, const PieceSums& sums, uint64_t now);

// A range of the file, [start, end).
struct Range {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const Range&) const = default;
};

enum class Verdict {
  // The run ended: every piece holds its new bytes and the file has its new size. The run stays
  // and the journal goes.
  kWhole,
  // The run did not end, and the file holds nothing but what the run and the kept bytes account
  // for: the pieces below the old size that hold new bytes get their old ones back, and where
  // `cut` is set the file is cut to the old size. Then the journal goes.
  kPutBack,
  // Something other than the run changed the file: nothing is changed, the journal stays, and
  // `neither` says where.
  kRefuse,
};

struct Decision {
  Verdict verdict = Verdict::kRefuse;
  // kPutBack: the file is longer than its old size and is cut back to it.
  bool cut = false;
  // kRefuse: where the file holds neither the old nor the new bytes, joined where adjacent.
  std::vector<Range> neither;
};

// The rule a later run applies to a journal it finds, given the file's size now and, for each
// piece that lies wholly below that size, what it holds (`state_of` is called once for each such
// piece, in order, with its index). A piece not wholly below the size is missing:
//  - below the old size a missing piece holds neither, as one that holds other bytes does: the
//    file was cut or changed by something other than the run, which never shortens it;
//  - at or past the old size the run's growth is cut away by a put-back, so there a missing
//    piece, or one that holds neither (a write of the growth torn), keeps no put-back from being
//    done; only the whole run needs it to hold the new bytes.
// A file longer than the new size was grown by something else: refused, with the bytes past the
// new size among the ranges.
Decision Decide(const JournalHeader& header, uint64_t size_now,
                const std::function<PieceState(uint64_t index)>& state_of);

// The plain-text head, `relative_name` being the file's name relative to the journal's directory
// and `journal_name` the journal's: what the file is, the run's numbers, and the commands that
// put the old bytes back by hand. `out` is filled to kHeadSize bytes, padded with newlines; the
// text's own length is returned. Names too long for it are cut, and the head says so.
size_t BuildHead(const JournalHeader& header, std::string_view relative_name,
                 std::string_view journal_name, char out[kHeadSize]);

}  // namespace journal

#endif  // SPLICANT_JOURNAL_H_
