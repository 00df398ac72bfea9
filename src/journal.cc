/*
 * Encodes and checks a journal's header and table entries, splits a run into pieces, and rules on
 * what a found journal calls for. Encoding and decoding share the layout functions: LayOut stores
 * what they compute, and DecodeHeader computes it again and refuses a header that differs. LayOut
 * comes before EncodeHeader and BuildHead, which take the offsets as stored, and the table's
 * checksum is set before EncodeHeader, whose own checksum covers it. Decide walks the run's Pieces
 * and leaves reading the file to its callback. In the AVX2 build, ExpectChecksumsOver sets a flag
 * that steers ChecksumOf.
 */
#include "journal.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

// The header serves alone, every function inlined: no library to link.
#define XXH_INLINE_ALL
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#if defined(SPLICANT_AVX2_CHECKSUMS)
#include <cpuid.h>
#endif

namespace journal {
namespace {

constexpr unsigned char kMagic[8] = {'S', 'P', 'L', 'J', 'R', 'N', 'L', '\0'};
constexpr uint32_t kKnownFlags = kFileDidNotExist | kDurable;
// Every offset and size in the file is a signed 64-bit number on the systems the tool runs on.
constexpr uint64_t kLargestOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// The header's fields, by offset.
constexpr size_t kAtVersion = 8;
constexpr size_t kAtFlags = 12;
constexpr size_t kAtDevice = 16;
constexpr size_t kAtInode = 24;
constexpr size_t kAtGeneration = 32;
constexpr size_t kAtOldSize = 40;
constexpr size_t kAtNewSize = 48;
constexpr size_t kAtStart = 56;
constexpr size_t kAtLength = 64;
constexpr size_t kAtKeptOffset = 72;
constexpr size_t kAtTableOffset = 80;
constexpr size_t kAtPieceCount = 88;
constexpr size_t kAtHost = 96;
constexpr size_t kAtBootId = kAtHost + kHostSize;
constexpr size_t kAtProcessId = kAtBootId + kBootIdSize;
constexpr size_t kAtTableChecksum = kAtProcessId + 8;
constexpr size_t kAtHeaderChecksum = kAtTableChecksum + 8;
// Ties the last field's end to kHeaderSize: 96 + 64 + 16 + 8 + 8 puts the header checksum at 192,
// and its 8 bytes end at 200.
static_assert(kAtHeaderChecksum + 8 == kHeaderSize);

// Shifting out the lowest byte first writes the same bytes whatever the host's own byte order, and
// `at` needs no alignment.
void Put32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

void Put64(unsigned char* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    at[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

uint32_t Get32(const unsigned char* at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | at[i];
  }
  return value;
}

uint64_t Get64(const unsigned char* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | at[i];
  }
  return value;
}

uint64_t PieceCount(uint64_t start, uint64_t length, uint64_t old_size) {
  return Pieces(start, length, old_size).Count();
}

}  // namespace

void EncodeHeader(const JournalHeader& header, unsigned char out[kHeaderSize]) {
  std::memcpy(out, kMagic, sizeof kMagic);
  Put32(out + kAtVersion, kVersion);
  Put32(out + kAtFlags, header.flags);
  Put64(out + kAtDevice, header.device);
  Put64(out + kAtInode, header.inode);
  Put64(out + kAtGeneration, header.generation);
  Put64(out + kAtOldSize, header.old_size);
  Put64(out + kAtNewSize, header.new_size);
  Put64(out + kAtStart, header.start);
  Put64(out + kAtLength, header.length);
  Put64(out + kAtKeptOffset, header.kept_offset);
  Put64(out + kAtTableOffset, header.table_offset);
  Put64(out + kAtPieceCount, header.piece_count);
  std::memcpy(out + kAtHost, header.host, kHostSize);
  std::memcpy(out + kAtBootId, header.boot_id, kBootIdSize);
  Put64(out + kAtProcessId, header.process_id);
  Put64(out + kAtTableChecksum, header.table_checksum);
  // Covers the 192 bytes before it, so it has to come after all the writes above.
  Put64(out + kAtHeaderChecksum, ChecksumOf(out, kAtHeaderChecksum));
}

bool DecodeHeader(const unsigned char* data, size_t size, JournalHeader& header) {
  // The size test comes first, since the others read up to kHeaderSize bytes; the checksum test
  // then keeps damaged fields from being interpreted.
  if (size < kHeaderSize || std::memcmp(data, kMagic, sizeof kMagic) != 0 ||
      Get32(data + kAtVersion) != kVersion ||
      Get64(data + kAtHeaderChecksum) != ChecksumOf(data, kAtHeaderChecksum)) {
    return false;
  }
  // Filled aside, so that `header` stays as it was when a later check fails.
  JournalHeader h;
  h.flags = Get32(data + kAtFlags);
  h.device = Get64(data + kAtDevice);
  h.inode = Get64(data + kAtInode);
  h.generation = Get64(data + kAtGeneration);
  h.old_size = Get64(data + kAtOldSize);
  h.new_size = Get64(data + kAtNewSize);
  h.start = Get64(data + kAtStart);
  h.length = Get64(data + kAtLength);
  h.kept_offset = Get64(data + kAtKeptOffset);
  h.table_offset = Get64(data + kAtTableOffset);
  h.piece_count = Get64(data + kAtPieceCount);
  std::memcpy(h.host, data + kAtHost, kHostSize);
  std::memcpy(h.boot_id, data + kAtBootId, kBootIdSize);
  h.process_id = Get64(data + kAtProcessId);
  h.table_checksum = Get64(data + kAtTableChecksum);

  // The order matters: with start already bounded, kLargestOffset - start can't wrap, and after
  // this test start + length can't overflow below.
  if ((h.flags & ~kKnownFlags) != 0 || h.start > kLargestOffset ||
      h.length > kLargestOffset - h.start || h.old_size > kLargestOffset) {
    return false;
  }
  if (h.new_size != std::max(h.old_size, h.start + h.length)) {
    return false;
  }
  if ((h.flags & kFileDidNotExist) != 0 && h.old_size != 0) {
    return false;
  }
  // With the run within the largest offset none of these overflows: the kept bytes end below
  // 2^63 + 2 MiB, and the table holds at most 2^51 + 2 entries.
  if (h.kept_offset != KeptOffset(h.start) || h.table_offset != TableOffset(h) ||
      h.piece_count != PieceCount(h.start, h.length, h.old_size) ||
      JournalSize(h) > kLargestOffset) {
    return false;
  }
  // A null `padding` means a name that fills all 64 bytes, which is valid; otherwise everything
  // from the first NUL on has to be NUL.
  const char* padding = static_cast<const char*>(std::memchr(h.host, '\0', kHostSize));
  if (padding != nullptr && std::any_of(padding, static_cast<const char*>(h.host) + kHostSize,
                                        [](char c) { return c != '\0'; })) {
    return false;
  }
  header = h;
  return true;
}

// At least 1 MiB and below 2 MiB whatever the start, so clear of the head and header: a run at 5
// MiB + 300 is kept from 1 MiB + 300.
uint64_t KeptOffset(uint64_t start) {
  return kKeptAlignment + start % kKeptAlignment;
}

// A run from 100 of length 50 over an old size of 120 keeps 20 bytes. Over an old size of 80,
// `end` falls below the start, and the test avoids an unsigned wrap.
uint64_t KeptLength(const JournalHeader& header) {
  uint64_t end = std::min(header.start + header.length, header.old_size);
  return end > header.start ? end - header.start : 0;
}

uint64_t TableOffset(const JournalHeader& header) {
  const uint64_t kept_end = KeptOffset(header.start) + KeptLength(header);
  // Rounding up by mask works because the alignment is a power of two. Kept bytes ending at 1 MiB
  // + 15 put the table at 2 MiB; an end already on a boundary stays there.
  return (kept_end + kKeptAlignment - 1) & ~(kKeptAlignment - 1);
}

uint64_t JournalSize(const JournalHeader& header) {
  return TableOffset(header) +
         PieceCount(header.start, header.length, header.old_size) * uint64_t{kPieceSumsSize};
}

void LayOut(JournalHeader& header) {
  header.kept_offset = KeptOffset(header.start);
  header.table_offset = TableOffset(header);
  header.piece_count = PieceCount(header.start, header.length, header.old_size);
}

// Counts the blocks the run touches, plus one where the old size cuts a block. For start 1000,
// length 9000 and old size 5000 the run ends at 10000 and touches blocks 0 to 2; 5000 lies inside
// block 1, so split_ is 1 and count_ is 4.
Pieces::Pieces(uint64_t start, uint64_t length, uint64_t old_size)
    : start_(start),
      end_(start + length),
      old_size_(old_size),
      first_block_(start / kBlockSize),
      split_(0),
      count_(0) {
  // An empty run has no last byte for end_ - 1 to name; at start 0 the subtraction would wrap.
  if (length == 0) {
    return;
  }
  count_ = (end_ - 1) / kBlockSize - first_block_ + 1;
  if (start_ < old_size_ && old_size_ < end_ && old_size_ % kBlockSize != 0) {
    split_ = old_size_ / kBlockSize - first_block_;
    ++count_;
  } else {
    split_ = count_;
  }
}

Piece Pieces::At(uint64_t index) const {
  // Past the split, each piece lies one index further than its block.
  bool after_split = index > split_;
  uint64_t block = first_block_ + index - (after_split ? 1 : 0);
  Piece piece;
  // Clips the first and last block to the run. Start 1000, length 9000 and old size 5000 give
  // [1000, 4096), [4096, 5000), [5000, 8192) and [8192, 10000); indices 1 and 2 both come from
  // block 1.
  piece.start = std::max(start_, block * kBlockSize);
  piece.end = std::min(end_, block * kBlockSize + kBlockSize);
  // Without a split, split_ equals count_, so no valid index reaches either branch.
  if (index == split_ && split_ < count_) {
    piece.end = old_size_;
  } else if (index == split_ + 1) {
    piece.start = old_size_;
  }
  // The end alone decides, because no piece straddles the old size.
  piece.has_old = piece.end <= old_size_;
  return piece;
}

void EncodePieceSums(const PieceSums& sums, unsigned char out[kPieceSumsSize]) {
  Put64(out, sums.old_sum);
  Put64(out + 8, sums.new_sum);
}

PieceSums DecodePieceSums(const unsigned char in[kPieceSumsSize]) {
  return PieceSums{.old_sum = Get64(in), .new_sum = Get64(in + 8)};
}

#if defined(SPLICANT_AVX2_CHECKSUMS)
unsigned long long ChecksumWithAvx2(const void* data, size_t size);  // journal_avx2.cc

// Whether the processor has the AVX2 unit and the system saves its registers.
bool HasAvx2() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // xgetbv faults unless the system has set OSXSAVE, so that bit is tested before the instruction
  // runs.
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0)
    return false;
  unsigned saved = 0, high = 0;
  __asm__("xgetbv" : "=a"(saved), "=d"(high) : "c"(0));
  if ((saved & 6) != 6)  // the XMM and YMM state
    return false;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_AVX2) != 0;
}

// Plain variables without a lock, which is why they have to be settled before threads start. This
// one records that the question was put, so a processor without the unit isn't asked again.
bool asked_for_avx2 = false;
bool use_avx2 = false;
#endif

void ExpectChecksumsOver(uint64_t bytes) {
#if defined(SPLICANT_AVX2_CHECKSUMS)
  if (bytes >= kWideChecksumsFrom && !asked_for_avx2) {
    asked_for_avx2 = true;
    use_avx2 = HasAvx2();
  }
#else
  (void)bytes;
#endif
}

uint64_t ChecksumOf(const void* data, size_t size) {
#if defined(SPLICANT_AVX2_CHECKSUMS)
  if (use_avx2)
    return ChecksumWithAvx2(data, size);
#endif
  return XXH3_64bits(data, size);
}

// Defined here so that journal.h needs no xxhash header. The destructor is defaulted below it
// because unique_ptr has to see the complete type to delete it.
struct Checksum::State {
  XXH3_state_t xxh;
};

Checksum::Checksum() : state_(std::make_unique<State>()) {
  Reset();
}

Checksum::~Checksum() = default;

void Checksum::Add(const void* data, size_t size) {
  XXH3_64bits_update(&state_->xxh, data, size);
}

// Taking the digest leaves the state as it is, so more bytes can be added afterwards.
uint64_t Checksum::Value() const {
  return XXH3_64bits_digest(&state_->xxh);
}

void Checksum::Reset() {
  XXH3_64bits_reset(&state_->xxh);
}

PieceState StateOf(const Piece& piece, const PieceSums& sums, uint64_t now) {
  // Without the has_old test, a piece past the old size, whose old_sum is 0, would pass for old if
  // `now` happened to be 0.
  bool is_old = piece.has_old && now == sums.old_sum;
  bool is_new = now == sums.new_sum;
  if (is_old && is_new) {
    return PieceState::kBoth;
  }
  if (is_old) {
    return PieceState::kOld;
  }
  return is_new ? PieceState::kNew : PieceState::kNeither;
}

Decision Decide(const JournalHeader& header, uint64_t size_now,
                const std::function<PieceState(uint64_t index)>& state_of) {
  Decision decision;
  // Ranges arrive in file order, so comparing with the last one is enough to join neighbours.
  auto add_neither = [&decision](Range range) {
    if (!decision.neither.empty() && decision.neither.back().end == range.start) {
      decision.neither.back().end = range.end;
    } else {
      decision.neither.push_back(range);
    }
  };
  // Starts true, so a run of length 0 counts as whole when the size is the new size.
  bool all_new = true;
  Pieces pieces(header);
  for (uint64_t i = 0; i < pieces.Count(); ++i) {
    Piece piece = pieces.At(i);
    // With old size 5000, new size 10000 and 8192 bytes now, the piece [8192, 10000) is neither,
    // without a call to state_of. Having no old bytes, it rules out kWhole but isn't listed; if
    // the pieces below 5000 hold old or new bytes, the verdict is kPutBack with a cut.
    PieceState state = piece.end <= size_now ? state_of(i) : PieceState::kNeither;
    if (state != PieceState::kNew && state != PieceState::kBoth) {
      all_new = false;
    }
    if (piece.has_old && state == PieceState::kNeither) {
      add_neither(Range{.start = piece.start, .end = piece.end});
    }
  }
  if (size_now > header.new_size) {
    add_neither(Range{.start = header.new_size, .end = size_now});
  }
  // Tested before kPutBack, because a finished run leaves `neither` empty too.
  if (all_new && size_now == header.new_size) {
    decision.verdict = Verdict::kWhole;
  } else if (decision.neither.empty()) {
    decision.verdict = Verdict::kPutBack;
    decision.cut = size_now > header.old_size;
  } else {
    decision.verdict = Verdict::kRefuse;
  }
  return decision;
}

namespace {

std::string Number(uint64_t value) {
  char text[48];
  std::snprintf(text, sizeof text, "0x%" PRIX64 " (%" PRIu64 ")", value, value);
  return text;
}

std::string Decimal(uint64_t value) {
  return std::to_string(value);
}

bool IsControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

bool HasControl(std::string_view name) {
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return IsControl(static_cast<unsigned char>(c)); });
}

// `name`'s first `limit` bytes, never ending inside a UTF-8 character, in single quotes: a quote
// as '\'' and a control character as \ooo.
std::string Quoted(std::string_view name, size_t limit) {
  // name[limit] is the first byte left out; while it is a UTF-8 continuation byte the cut would
  // split a character, so it moves back.
  if (limit < name.size()) {
    while (limit > 0 && (static_cast<unsigned char>(name[limit]) & 0xC0) == 0x80) {
      --limit;
    }
    name = name.substr(0, limit);
  }
  std::string quoted = "'";
  for (char c : name) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\'') {
      quoted += "'\\''";
    } else if (IsControl(byte)) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// The largest block size, a power of two up to 1 MiB, that the kept bytes' offsets in the file
// and in the journal and their length are all multiples of, so that dd copies them exactly. The
// journal's offset shares the file's remainder modulo 1 MiB, so the file's offset and the length
// decide it.
uint64_t ExactBlockSize(uint64_t start, uint64_t length) {
  // Doubles while both numbers stay divisible: start 12288 and length 8192 give 4096, since 12288
  // is no multiple of 8192. An odd start or length leaves 1.
  uint64_t size = 1;
  while (size < kKeptAlignment && start % (size * 2) == 0 && length % (size * 2) == 0) {
    size *= 2;
  }
  return size;
}

std::string HeadText(const JournalHeader& header, std::string_view relative_name,
                     std::string_view journal_name, size_t limit) {
  bool cut = limit < std::max(relative_name.size(), journal_name.size());
  std::string text =
      "This is a journal of splicant: the bytes a run replaced in a file, kept so that they can\n"
      "be put back if the run did not end. The next splicant run on the file puts them back by\n"
      "itself, or removes this journal where the run did end. This text takes the journal's first\n"
      "4096 bytes, padded with newlines; what follows it is for splicant.\n"
      "\n"
      "The file, by its name in this journal's directory, and this journal:\n";
  // Cut names go behind a #, so that pasting these lines into a shell can't set file or journal to
  // a wrong name.
  const char* assign = cut ? "  # " : "  ";
  text += assign + ("file=" + Quoted(relative_name, limit)) + "\n";
  text += assign + ("journal=" + Quoted(journal_name, limit)) + "\n";
  if (cut) {
    text += "The names are too long for this text and are cut above (the file's is " +
            Decimal(relative_name.size()) +
            " bytes long):\nset file and journal to the whole names before the commands below.\n";
  }
  if (HasControl(relative_name.substr(0, limit)) || HasControl(journal_name.substr(0, limit))) {
    text +=
        "The names hold control characters, shown as \\ooo (their codes in octal): set file and\n"
        "journal to the names as they are before the commands below.\n";
  }
  uint64_t kept = KeptLength(header);
  text += "Position: " + Number(header.start) + "\n";
  text += "Length:   " + Number(header.length) + "\n";
  text += "Old size: " + Number(header.old_size) + "\n";
  text += "New size: " + Number(header.new_size) + "\n";
  text += "Kept:     " + Number(kept) + " bytes, in this journal from " +
          Number(header.kept_offset) + "\n";
  if ((header.flags & kFileDidNotExist) != 0) {
    text += "The file did not exist before the run.\n";
  }
  text +=
      "\n"
      "To put the old bytes back by hand, run in this journal's directory, after the two lines\n"
      "that set file and journal:\n";
  if ((header.flags & kFileDidNotExist) != 0) {
    text += "  rm -- \"$file\"\n";
  } else {
    if (kept > 0) {
      // For start 12288 and 8192 kept bytes the block is 4096, with skip 259, seek 3 and count 2.
      // conv=notrunc keeps dd from cutting off what follows the run in the file.
      uint64_t block = ExactBlockSize(header.start, kept);
      text += "  dd if=\"$journal\" of=\"$file\" bs=" + Decimal(block) +
              " skip=" + Decimal(header.kept_offset / block) +
              " seek=" + Decimal(header.start / block) + " count=" + Decimal(kept / block) +
              " conv=notrunc\n";
    }
    if (header.new_size > header.old_size) {
      text += "  truncate -s " + Decimal(header.old_size) + " -- \"$file\"\n";
    }
  }
  // Comes last, since the dd command above still reads the journal.
  text += "  rm -- \"$journal\"\n";
  return text;
}

}  // namespace

size_t BuildHead(const JournalHeader& header, std::string_view relative_name,
                 std::string_view journal_name, char out[kHeadSize]) {
  // The most of the names that fits, found by halving: a name cut shorter never makes the text
  // longer, and the text without any name fits.
  size_t whole = std::max(relative_name.size(), journal_name.size());
  std::string text = HeadText(header, relative_name, journal_name, whole);
  if (text.size() > kHeadSize) {
    // Throughout the loop `fits` is a limit taken to fit and `too_long` one whose text was too
    // long. It ends when they are neighbours, so `fits` is then the largest usable limit.
    size_t fits = 0;
    size_t too_long = whole;
    while (too_long - fits > 1) {
      size_t limit = fits + (too_long - fits) / 2;
      if (HeadText(header, relative_name, journal_name, limit).size() <= kHeadSize) {
        fits = limit;
      } else {
        too_long = limit;
      }
    }
    text = HeadText(header, relative_name, journal_name, fits);
  }
  // Padded with newlines rather than NULs: a pager or an editor then shows the head as the text it
  // is, followed by blank lines, and head -c 4096 prints nothing but text.
  size_t length = std::min(text.size(), kHeadSize);
  std::memcpy(out, text.data(), length);
  std::memset(out + length, '\n', kHeadSize - length);
  return length;
}

}  // namespace journal
