/*
 * Checks the journal kept beside a file while a run of bytes is written over it: its header,
 * layout, pieces, checksums, the decision whether the run stays, and the readable head with its
 * shell commands. HeaderFor builds a consistent header that the tests encode, damage or hand on to
 * Decide and BuildHead. Many tests walk a table of named rows and print the row's name on failure.
 * The last test ties the parts together: MakeScene assembles a complete journal, CommandsOf takes
 * the commands out of its head, and /bin/sh runs them on real files in a scratch directory.
 */
#include "journal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "scratch.h"

namespace journal {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// its type and not in the unnamed one below. A failed comparison of pieces then reads "[5000,
// 8192) old" instead of a dump of bytes.
void PrintTo(const Piece& piece, std::ostream* out) {
  *out << "[" << piece.start << ", " << piece.end << (piece.has_old ? ") old" : ") past old");
}

// Same lookup rule as for Piece above; it serves the comparison of Decision's `neither` list.
void PrintTo(const Range& range, std::ostream* out) {
  *out << "[" << range.start << ", " << range.end << ")";
}

}  // namespace journal

namespace {

using namespace journal;

// The largest value a signed 64-bit file offset can hold, kept unsigned so that kLargest + 1 is a
// well-defined number one past the limit and not a signed overflow.
constexpr uint64_t kLargest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// A journal's header for the run [start, start + length) over a file of `old_size` bytes, laid
// out and with every other field set to something that shows.
JournalHeader HeaderFor(uint64_t start, uint64_t length, uint64_t old_size, uint32_t flags = 0) {
  JournalHeader h;
  h.flags = flags;
  h.device = 0x0102030405060708;
  h.inode = 0x1112131415161718;
  h.generation = 0x2122232425262728;
  h.old_size = old_size;
  h.start = start;
  h.length = length;
  // A run inside the file leaves its size alone, one past its end grows it: 5000 + 8000 over 9000
  // bytes gives 13000. The sum is unsigned and may wrap for the extreme values some rows pass in.
  h.new_size = std::max(old_size, start + length);
  // Writes just the name and its NUL. The rest of the 64 bytes must already be zero from
  // JournalHeader's own initialisation, since DecodeHeader refuses a host name with bytes after
  // its padding.
  std::strcpy(h.host, "builder.example");
  for (size_t i = 0; i < kBootIdSize; ++i) {
    h.boot_id[i] = static_cast<unsigned char>(0xA0 + i);
  }
  h.process_id = 4242;
  h.table_checksum = 0x3132333435363738;
  // Has to come last: it derives kept_offset, table_offset and piece_count from the run and the
  // old size set above. Whoever changes those fields later must call it again or get a header that
  // does not hold together.
  LayOut(h);
  return h;
}

std::vector<unsigned char> Encoded(const JournalHeader& header) {
  std::vector<unsigned char> bytes(kHeaderSize);
  EncodeHeader(header, bytes.data());
  return bytes;
}

// The header's own checksum made right again after a change to its bytes, so that what is
// refused is the change and not the checksum.
void Reseal(std::vector<unsigned char>& bytes) {
  // The checksum covers the header up to its own last 8 bytes, where it is stored low byte first.
  // Including those 8 bytes would make the sum depend on itself.
  uint64_t sum = ChecksumOf(bytes.data(), kHeaderSize - 8);
  for (size_t i = 0; i < 8; ++i) {
    bytes[kHeaderSize - 8 + i] = static_cast<unsigned char>(sum >> (8 * i));
  }
}

TEST(JournalHeaderTest, RoundTripsEveryField) {
  JournalHeader header = HeaderFor(5000, 8000, 9000, kDurable);
  // A name that fills the field leaves no room for a NUL, so decoding must accept an unterminated
  // host and must not treat the field as a C string.
  std::fill(std::begin(header.host), std::end(header.host), 'h');  // a name of all 64 bytes
  std::vector<unsigned char> bytes = Encoded(header);
  JournalHeader decoded;
  ASSERT_TRUE(DecodeHeader(bytes.data(), bytes.size(), decoded));
  EXPECT_EQ(decoded, header);
  // The fixed fields are little-endian where the layout puts them.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("SPLJRNL\0", 8));
  EXPECT_EQ(bytes[8], 1);
  // Bytes 16 to 23 hold the device 0x0102030405060708, so its low byte 08 comes first and its high
  // byte 01 last. The round trip above could not show a byte order that was wrong in both
  // directions.
  EXPECT_EQ(bytes[16], 0x08);
  EXPECT_EQ(bytes[23], 0x01);
}

TEST(JournalHeaderTest, AFlippedByteAnywhereIsRefused) {
  const std::vector<unsigned char> good = Encoded(HeaderFor(5000, 8000, 9000));
  // The loop runs over the stored checksum's own bytes too, so damage there is refused as well as
  // damage to the fields it covers.
  for (size_t at = 0; at < kHeaderSize; ++at) {
    std::vector<unsigned char> bytes = good;
    // Exclusive-or with a nonzero mask changes the byte whatever it held; storing a fixed value
    // could leave it as it was and make the row fail for no reason.
    bytes[at] ^= 0x10;
    JournalHeader decoded;
    EXPECT_FALSE(DecodeHeader(bytes.data(), bytes.size(), decoded)) << "byte " << at;
  }
}

// Bytes changed and the checksum made right again: the magic and the version alone refuse them.
TEST(JournalHeaderTest, WrongMagicOrVersionIsRefused) {
  struct Case {
    const char* name;
    size_t at;
    unsigned char value;
  };
  // The version takes bytes 8 to 11, low byte first. Setting byte 11 to 1 therefore gives
  // 0x01000001, which a check of byte 8 alone would take for version 1.
  const Case cases[] = {
      {.name = "magic", .at = 0, .value = 'X'},
      {.name = "magic's NUL", .at = 7, .value = 'L'},
      {.name = "version 2", .at = 8, .value = 2},
      {.name = "version 0", .at = 8, .value = 0},
      {.name = "version's high byte", .at = 11, .value = 1},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> bytes = Encoded(HeaderFor(5000, 8000, 9000));
    bytes[c.at] = c.value;
    // Must follow the change. With the old checksum the header would be refused for that, and the
    // test would pass even if the magic and version were not looked at.
    Reseal(bytes);
    JournalHeader decoded;
    EXPECT_FALSE(DecodeHeader(bytes.data(), bytes.size(), decoded)) << c.name;
  }
}

// A journal cut short, read as the bytes it has: the header is read from 4096 on, and a whole
// header lies behind every case so that only the size given can refuse it.
TEST(JournalHeaderTest, AJournalShortOfItsHeaderIsRefused) {
  struct Case {
    const char* name;
    size_t file_size;
  };
  const Case cases[] = {
      {.name = "empty", .file_size = 0},
      {.name = "a head cut short", .file_size = 100},
      {.name = "the head only", .file_size = kHeadSize},
      {.name = "a torn header", .file_size = kHeadSize + kHeaderSize - 1},
      {.name = "one byte of header", .file_size = kHeadSize + 1},
  };
  const std::vector<unsigned char> header = Encoded(HeaderFor(5000, 8000, 9000));
  for (const Case& c : cases) {
    // A file no longer than the head has no header bytes. Without the test, 100 - kHeadSize would
    // wrap to a huge size and DecodeHeader would be told that a full header is there.
    size_t size = c.file_size > kHeadSize ? c.file_size - kHeadSize : 0;
    JournalHeader decoded;
    EXPECT_FALSE(DecodeHeader(header.data(), size, decoded)) << c.name;
  }
  JournalHeader decoded;
  // The same bytes with their full size decode, which shows that the refusals above came from the
  // size and not from something else in the header.
  EXPECT_TRUE(DecodeHeader(header.data(), kHeaderSize, decoded));
}

// Headers written as they stand, their checksum right: each either holds together or not.
TEST(JournalHeaderTest, FieldsThatDoNotHoldTogetherAreRefused) {
  struct Case {
    const char* name;
    JournalHeader header;
    bool holds;
  };
  // Takes the header by value, so `base` stays intact for the rows after it. The change is made
  // after LayOut has run, which leaves the derived fields as they were unless the change lays out
  // again itself.
  auto with = [](JournalHeader h, auto change) {
    change(h);
    return h;
  };
  const JournalHeader base = HeaderFor(5000, 8000, 9000);
  // Each bad row breaks a rule by a small step where it can. The base run ends at 13000, so new
  // sizes of 13001 and 12999 fall on either side of the one right value. For a start of 0x180000
  // the kept bytes belong at 0x180000, which is 1 MiB plus the start's remainder 0x80000; adding
  // the whole start gives the wrong 0x280000. A run of kLargest kept bytes fits the file, but not
  // a journal that first needs 1 MiB before them.
  const Case cases[] = {
      {.name = "as laid out", .header = base, .holds = true},
      {.name = "an empty run", .header = HeaderFor(5000, 0, 9000), .holds = true},
      {.name = "a run wholly past the old size",
       .header = HeaderFor(20000, 100, 9000),
       .holds = true},
      {.name = "a file that did not exist",
       .header = HeaderFor(0, 5000, 0, kFileDidNotExist),
       .holds = true},
      {.name = "a run up to the largest offset",
       .header = HeaderFor(kLargest - 5000, 5000, kLargest - 5000),
       .holds = true},
      {.name = "an unknown flag", .header = HeaderFor(5000, 8000, 9000, 1u << 2), .holds = false},
      {.name = "a file that did not exist had a size",
       .header = HeaderFor(5000, 8000, 9000, kFileDidNotExist),
       .holds = false},
      {.name = "start + length past the largest offset",
       .header = HeaderFor(kLargest - 10, 20, 0),
       .holds = false},
      {.name = "start + length wraps",
       .header = with(base,
                      [](JournalHeader& h) {
                        // Laid out as the wrapped end would have it, so that only the wrap is
                        // wrong.
                        h.length = ~uint64_t{0} - 100;
                        // The length is 2^64 - 101, so start + length wraps to 4899 and the new
                        // size comes out as the old 9000. A decoder that compared wrapped sums
                        // would find nothing amiss here.
                        h.new_size = std::max(h.old_size, h.start + h.length);
                        LayOut(h);
                      }),
       .holds = false},
      {.name = "start past the largest offset",
       .header = HeaderFor(kLargest + 1, 0, 0),
       .holds = false},
      {.name = "old size past the largest offset",
       .header = with(HeaderFor(0, 10, kLargest),
                      [](JournalHeader& h) {
                        // Both sizes move together so that the new size still equals max(old size,
                        // end). The run [0, 10) and its layout are unaffected, which leaves the
                        // range of the old size as the thing to refuse.
                        h.old_size = kLargest + 1;
                        h.new_size = kLargest + 1;
                      }),
       .holds = false},
      {.name = "the journal would end past the largest offset",
       .header = HeaderFor(0, kLargest, kLargest),
       .holds = false},
      {.name = "new size above max(old size, end)",
       .header = with(base, [](JournalHeader& h) { h.new_size = 13001; }),
       .holds = false},
      {.name = "new size below the run's end",
       .header = with(base, [](JournalHeader& h) { h.new_size = 12999; }),
       .holds = false},
      {.name = "new size below the old size",
       .header = with(HeaderFor(100, 100, 9000), [](JournalHeader& h) { h.new_size = 200; }),
       .holds = false},
      {.name = "kept bytes off their place",
       .header = with(base, [](JournalHeader& h) { h.kept_offset += 1; }),
       .holds = false},
      {.name = "kept bytes at 1 MiB + start",
       .header = with(HeaderFor(0x180000, 10, 0x200000),
                      [](JournalHeader& h) { h.kept_offset = 0x280000; }),
       .holds = false},
      {.name = "table off its place",
       .header = with(base, [](JournalHeader& h) { h.table_offset += 8; }),
       .holds = false},
      {.name = "table not aligned",
       .header = with(base, [](JournalHeader& h) { h.table_offset -= 1; }),
       .holds = false},
      {.name = "one piece too many",
       .header = with(base, [](JournalHeader& h) { h.piece_count += 1; }),
       .holds = false},
      {.name = "one piece too few",
       .header = with(base, [](JournalHeader& h) { h.piece_count -= 1; }),
       .holds = false},
      {.name = "a host name with bytes after its padding",
       .header = with(base, [](JournalHeader& h) { h.host[40] = 'x'; }),
       .holds = false},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> bytes = Encoded(c.header);
    JournalHeader decoded;
    EXPECT_EQ(DecodeHeader(bytes.data(), bytes.size(), decoded), c.holds) << c.name;
  }
}

TEST(JournalLayoutTest, KeptBytesAndTableLieWhereTheLayoutPutsThem) {
  struct Case {
    const char* name;
    uint64_t start, length, old_size;
    uint64_t kept_offset, kept_length, table_offset, journal_size;
  };
  // Kept bytes lie at 1 MiB plus the start's remainder modulo 1 MiB: 0x300010 gives 0x100010.
  // Their length is the part of the run below the old size, 9000 - 5001 = 3999 in the first row.
  // The table starts at 0x200000 even where the kept bytes end exactly there, without skipping
  // another MiB. It adds 16 bytes per piece, and [5001, 13001) has four pieces: cut at 8192, 9000
  // and 12288.
  const Case cases[] = {
      {.name = "a run at an odd offset, growing the file",
       .start = 5001,
       .length = 8000,
       .old_size = 9000,
       .kept_offset = 0x100000 + 5001,
       .kept_length = 3999,
       .table_offset = 0x200000,
       .journal_size = 0x200000 + 4 * 16},
      {.name = "a run past 1 MiB shares the file's remainder",
       .start = 0x300010,
       .length = 0x10,
       .old_size = 0x400000,
       .kept_offset = 0x100010,
       .kept_length = 0x10,
       .table_offset = 0x200000,
       .journal_size = 0x200010},
      {.name = "kept bytes that end off a block's edge",
       .start = 5001,
       .length = 100,
       .old_size = 9000,
       .kept_offset = 0x100000 + 5001,
       .kept_length = 100,
       .table_offset = 0x200000,
       .journal_size = 0x200000 + 16},
      {.name = "kept bytes that end on a 1 MiB edge",
       .start = 0,
       .length = 0x100000,
       .old_size = 0x300000,
       .kept_offset = 0x100000,
       .kept_length = 0x100000,
       .table_offset = 0x200000,
       .journal_size = 0x200000 + 256 * 16},
      {.name = "a run wholly past the old size keeps nothing",
       .start = 20000,
       .length = 100,
       .old_size = 9000,
       .kept_offset = 0x100000 + 20000,
       .kept_length = 0,
       .table_offset = 0x200000,
       .journal_size = 0x200000 + 16},
  };
  for (const Case& c : cases) {
    JournalHeader h = HeaderFor(c.start, c.length, c.old_size);
    // The layout is reached in two ways, through the functions and through the fields LayOut
    // stored in the header. Both are held to the same numbers, so they cannot drift apart
    // unnoticed.
    EXPECT_EQ(KeptOffset(c.start), c.kept_offset) << c.name;
    EXPECT_EQ(KeptLength(h), c.kept_length) << c.name;
    EXPECT_EQ(TableOffset(h), c.table_offset) << c.name;
    EXPECT_EQ(JournalSize(h), c.journal_size) << c.name;
    EXPECT_EQ(h.kept_offset, c.kept_offset) << c.name;
    EXPECT_EQ(h.table_offset, c.table_offset) << c.name;
  }
}

TEST(JournalPiecesTest, BlocksClippedToTheRunAndSplitAtTheOldSize) {
  struct Case {
    const char* name;
    uint64_t start, length, old_size;
    std::vector<Piece> pieces;
  };
  // Cuts fall on multiples of 4096 and at the old size. Where the two coincide, as at 8192, there
  // is one cut and no empty piece between; a run that starts or ends at the old size gets no empty
  // piece there either. has_old therefore has one answer for a whole piece, and an empty run has
  // no pieces.
  const Case cases[] = {
      {.name = "within one block",
       .start = 100,
       .length = 100,
       .old_size = 1000,
       .pieces = {{100, 200, true}}},
      {.name = "across blocks, split inside one",
       .start = 5000,
       .length = 8000,
       .old_size = 9000,
       .pieces =
           {{5000, 8192, true}, {8192, 9000, true}, {9000, 12288, false}, {12288, 13000, false}}},
      {.name = "starting and ending on block edges",
       .start = 4096,
       .length = 8192,
       .old_size = 20000,
       .pieces = {{4096, 8192, true}, {8192, 12288, true}}},
      {.name = "split at the old size on a block edge",
       .start = 5000,
       .length = 8000,
       .old_size = 8192,
       .pieces = {{5000, 8192, true}, {8192, 12288, false}, {12288, 13000, false}}},
      {.name = "split inside the first block",
       .start = 5000,
       .length = 1000,
       .old_size = 5500,
       .pieces = {{5000, 5500, true}, {5500, 6000, false}}},
      {.name = "split inside the last block",
       .start = 4000,
       .length = 1000,
       .old_size = 4500,
       .pieces = {{4000, 4096, true}, {4096, 4500, true}, {4500, 5000, false}}},
      {.name = "ending at the old size",
       .start = 5000,
       .length = 4000,
       .old_size = 9000,
       .pieces = {{5000, 8192, true}, {8192, 9000, true}}},
      {.name = "starting at the old size",
       .start = 9000,
       .length = 100,
       .old_size = 9000,
       .pieces = {{9000, 9100, false}}},
      {.name = "wholly past the old size",
       .start = 10000,
       .length = 4000,
       .old_size = 9000,
       .pieces = {{10000, 12288, false}, {12288, 14000, false}}},
      {.name = "an empty run", .start = 5000, .length = 0, .old_size = 9000, .pieces = {}},
  };
  for (const Case& c : cases) {
    Pieces pieces(c.start, c.length, c.old_size);
    // Collected through Count and At, the way the other users of Pieces go, so an index too many
    // or too few shows up as a difference in the lists.
    std::vector<Piece> got;
    for (uint64_t i = 0; i < pieces.Count(); ++i) {
      got.push_back(pieces.At(i));
    }
    EXPECT_EQ(got, c.pieces) << c.name;
  }
}

TEST(JournalPiecesTest, ALargeRunIsWalkedWithoutAList) {
  // 64 MiB from an odd offset, split near its middle: every piece is found by its index alone.
  const uint64_t start = 0x10000001;
  const uint64_t length = 64 << 20;
  // The old size falls 7 bytes past the half, inside a block and not on its edge, so that it adds
  // a cut of its own.
  const uint64_t old_size = start + (32 << 20) + 7;
  Pieces pieces(start, length, old_size);
  // 64 MiB is 16384 blocks of 4096 bytes. Starting one byte into a block makes the run touch one
  // block more, and the split at the old size adds another piece.
  ASSERT_EQ(pieces.Count(), 16384u + 2);
  // Carries the end of the piece before. Matching each start against it rules out gaps and
  // overlaps, and together with the check after the loop shows that the pieces cover the run
  // exactly.
  uint64_t at = start;
  for (uint64_t i = 0; i < pieces.Count(); ++i) {
    Piece piece = pieces.At(i);
    ASSERT_EQ(piece.start, at) << i;
    ASSERT_GT(piece.end, piece.start) << i;
    // The end is exclusive, so the last byte is end - 1. A piece that ends on a block edge would
    // otherwise count as reaching into the next block.
    ASSERT_EQ(piece.start / kBlockSize, (piece.end - 1) / kBlockSize) << i;
    ASSERT_EQ(piece.has_old, piece.end <= old_size) << i;
    at = piece.end;
  }
  EXPECT_EQ(at, start + length);
}

TEST(JournalChecksumTest, StepsGiveTheChecksumOfTheWhole) {
  const std::string bytes = Pattern(100000);
  struct Case {
    const char* name;
    std::vector<size_t> steps;
  };
  // The steps of a row must add up to 100000, the length of the pattern, or the sum would be
  // compared with that of other bytes.
  const Case cases[] = {
      {.name = "at once", .steps = {100000}},
      {.name = "a byte, then the rest", .steps = {1, 99999}},
      {.name = "uneven steps", .steps = {7, 4096, 250, 95647}},
      {.name = "an empty step among them", .steps = {5000, 0, 95000}},
  };
  for (const Case& c : cases) {
    Checksum sum;
    // Leaves something behind for Reset to clear. If any of it survived, the value below would
    // differ from the one-call checksum.
    sum.Add("stale", 5);
    sum.Reset();
    size_t at = 0;
    for (size_t step : c.steps) {
      sum.Add(bytes.data() + at, step);
      at += step;
    }
    EXPECT_EQ(sum.Value(), ChecksumOf(bytes.data(), bytes.size())) << c.name;
  }
  // Guards against a checksum that ignores its input: equality alone would also hold for a
  // function that gave the same value for everything.
  EXPECT_NE(ChecksumOf(bytes.data(), 4096), ChecksumOf(bytes.data() + 1, 4096));
}

// Large amounts are hashed through the processor's widest unit where it has one; a journal
// written that way must check where it is read the other way, and the reverse.
TEST(JournalChecksumTest, WideChecksumsAreTheSameValues) {
  const std::string bytes = Pattern(100000);
  const size_t sizes[] = {0, 1, 17, 128, 240, 241, 1024, 4095, 4096, 4097, 100000};
  std::vector<uint64_t> stepped;
  for (size_t size : sizes) {
    // A new Checksum for each size, so that nothing carries over from the row before. Size 0 is
    // included, so both ways must also agree on the value for no bytes.
    Checksum sum;  // steps, which never go through the wide unit
    sum.Add(bytes.data(), size);
    stepped.push_back(sum.Value());
  }
  ExpectChecksumsOver(kWideChecksumsFrom);
  for (size_t i = 0; i < std::size(sizes); ++i)
    EXPECT_EQ(ChecksumOf(bytes.data(), sizes[i]), stepped[i]) << sizes[i] << " bytes";
}

TEST(JournalTableTest, PieceSumsAreLittleEndianOldThenNew) {
  // The sixteen bytes all differ, so swapped fields or a reversed byte order cannot produce the
  // expected table entry by chance.
  const PieceSums sums{.old_sum = 0x0102030405060708, .new_sum = 0x1112131415161718};
  unsigned char bytes[kPieceSumsSize];
  EncodePieceSums(sums, bytes);
  const unsigned char expected[kPieceSumsSize] = {8,    7,    6,    5,    4,    3,    2,    1,
                                                  0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
  // Compared with fixed bytes before decoding, because encoding and decoding that shared a wrong
  // order would still give the values back.
  EXPECT_EQ(std::memcmp(bytes, expected, kPieceSumsSize), 0);
  PieceSums back = DecodePieceSums(bytes);
  EXPECT_EQ(back.old_sum, sums.old_sum);
  EXPECT_EQ(back.new_sum, sums.new_sum);
}

TEST(JournalRuleTest, APieceStateComesFromItsChecksums) {
  struct Case {
    const char* name;
    bool has_old;
    uint64_t old_sum, new_sum, now;
    PieceState state;
  };
  // With old bytes, the checksum now is compared with both sums, and matching the two at once is a
  // state of its own. Past the old size just the new sum counts: a checksum of 0 equals the stored
  // old field there and must still give kNeither.
  const Case cases[] = {
      {.name = "old",
       .has_old = true,
       .old_sum = 1,
       .new_sum = 2,
       .now = 1,
       .state = PieceState::kOld},
      {.name = "new",
       .has_old = true,
       .old_sum = 1,
       .new_sum = 2,
       .now = 2,
       .state = PieceState::kNew},
      {.name = "both",
       .has_old = true,
       .old_sum = 3,
       .new_sum = 3,
       .now = 3,
       .state = PieceState::kBoth},
      {.name = "neither",
       .has_old = true,
       .old_sum = 1,
       .new_sum = 2,
       .now = 4,
       .state = PieceState::kNeither},
      // Past the old size the old field is 0 and unused, even where the bytes' checksum is 0.
      {.name = "past the old size, new",
       .has_old = false,
       .old_sum = 0,
       .new_sum = 2,
       .now = 2,
       .state = PieceState::kNew},
      {.name = "past the old size, checksum 0",
       .has_old = false,
       .old_sum = 0,
       .new_sum = 2,
       .now = 0,
       .state = PieceState::kNeither},
  };
  for (const Case& c : cases) {
    // The bounds are the same in each row; what varies is has_old and the three checksums.
    Piece piece{.start = 0, .end = 10, .has_old = c.has_old};
    EXPECT_EQ(StateOf(piece, PieceSums{.old_sum = c.old_sum, .new_sum = c.new_sum}, c.now), c.state)
        << c.name;
  }
}

// The states of the pieces the rule may ask about, one letter each in order: o old, n new, b both,
// x neither. A piece not wholly below the size now must not be asked about.
PieceState Letter(char c) {
  // 'x' has no case of its own: whatever is not o, n or b comes out as kNeither.
  switch (c) {
    case 'o':
      return PieceState::kOld;
    case 'n':
      return PieceState::kNew;
    case 'b':
      return PieceState::kBoth;
    default:
      return PieceState::kNeither;
  }
}

TEST(JournalRuleTest, TheRunStaysGoesBackOrIsLeftAlone) {
  struct Case {
    const char* name;
    uint64_t start, length, old_size, size_now;
    // Holds one letter for each piece that ends at or below the size now, no more, since the list
    // of questions asked is compared with its length. At size 10000 the piece [9000, 12288)
    // reaches past the end, so two letters stand for the first two pieces.
    std::string states;
    // kWhole needs the new size and pieces that are new or both. kPutBack follows when something
    // is unfinished but nothing below the old size is lost; "nnnx" qualifies because the torn
    // piece lies in the growth, which is cut off. A piece below the old size that holds neither,
    // or one missing from a shortened file, leads to kRefuse.
    Verdict verdict;
    // Expected true where the file is put back and is now longer than it was: 12288 against 9000
    // gives a cut, 9000 against 9000 or 500 against 9000 does not.
    bool cut = false;
    // The ranges that stand in the way of a decision, with adjacent ones joined. At size 8500 the
    // piece [8192, 9000) is missing and listed whole. Bytes beyond the new size count too: a bad
    // [0, 4096) and the surplus [4096, 5000) come out as one range [0, 5000).
    std::vector<Range> neither = {};
  };
  // Most rows: the run [5000, 13000) over 9000 bytes, whose pieces are [5000, 8192),
  // [8192, 9000), [9000, 12288) and [12288, 13000).
  const Case cases[] = {
      {.name = "whole",
       .start = 5000,
       .length = 8000,
       .old_size = 9000,
       .size_now = 13000,
       .states = "nnnn",
       .verdict = Verdict::kWhole},
      {.name = "whole, a piece's new bytes its old ones",
       .start = 5000,
       .length = 8000,
       .old_size = 9000,
       .size_now = 13000,
       .states = "nbnn",
       .verdict = Verdict::kWhole},
      {.name = "whole within the old size, every piece both",
       .start = 100,
       .length = 8000,
       .old_size = 9000,
       .size_now = 9000,
       .states = "bb",
       .verdict = Verdict::kWhole},
      {.name = "put back with the growth cut",
       .start = 5000,
       .length = 8000,
       .old_size = 9000,
       .size_now = 13000,
       .states = "onnn",
       .verdict = Verdict::kPutBack,
       .cut = true},
      {.name = "put back, the growth's last piece torn",
       .start = 5000,
       .length = 8000,
       .old_size = 9000,
       .size_now = 13000,
       .states = "nnnx",
       .verdict = Verdict::kPutBack,
       .cut = true},
      {.name = "put back, a piece both and one old",
       .start = 5000,
       .length = 8000,
       .old_size = 9000,
       .size_now = 13000,
       .states = "bonn",
       .verdict = Verdict::kPutBack,
       .cut = true},
      {.name = "put back, the size between old and new on a piece's end",
       .start = 5000,
       .length = 8000,
       .old_size = 9000,
       .size_now = 12288,
       .states = "nnn",
       .verdict = Verdict::kPutBack,
       .cut = true},
      {.name = "put back, the size between old and new inside a piece",
       .start = 5000,
       .length = 8000,
       .old_size = 9000,
       .size_now = 10000,
       .states = "no",
       .verdict = Verdict::kPutBack,
       .cut = true},
      {.name = "put back, nothing written yet",
       .start = 5000,
       .length = 8000,
       .old_size = 9000,
       .size_now = 9000,
       .states = "oo",
       .verdict = Verdict::kPutBack,
       .cut = false},
      {.name = "put back within the old size",
       .start = 100,
       .length = 8000,
       .old_size = 9000,
       .size_now = 9000,
       .states = "no",
       .verdict = Verdict::kPutBack,
       .cut = false},
      {.name = "put back, a fresh file cut to nothing",
       .start = 0,
       .length = 5000,
       .old_size = 0,
       .size_now = 4096,
       .states = "n",
       .verdict = Verdict::kPutBack,
       .cut = true},
      {.name = "refused, some neither, joined where adjacent",
       .start = 0,
       .length = 20480,
       .old_size = 20480,
       .size_now = 20480,
       .states = "xnxxo",
       .verdict = Verdict::kRefuse,
       .neither = {{0, 4096}, {8192, 16384}}},
      {.name = "refused, neither below the old size though the growth is new",
       .start = 5000,
       .length = 8000,
       .old_size = 9000,
       .size_now = 13000,
       .states = "nxnn",
       .verdict = Verdict::kRefuse,
       .neither = {{8192, 9000}}},
      {.name = "refused, shorter than the old size: the pieces past it are missing",
       .start = 5000,
       .length = 8000,
       .old_size = 9000,
       .size_now = 8000,
       .states = "",
       .verdict = Verdict::kRefuse,
       .neither = {{5000, 9000}}},
      {.name = "refused, shorter than the old size inside the last old piece",
       .start = 5000,
       .length = 8000,
       .old_size = 9000,
       .size_now = 8500,
       .states = "n",
       .verdict = Verdict::kRefuse,
       .neither = {{8192, 9000}}},
      {.name = "put back, shorter than the old size past the run",
       .start = 100,
       .length = 100,
       .old_size = 9000,
       .size_now = 500,
       .states = "n",
       .verdict = Verdict::kPutBack,
       .cut = false},
      {.name = "refused, longer than the new size",
       .start = 5000,
       .length = 8000,
       .old_size = 9000,
       .size_now = 14000,
       .states = "nnnn",
       .verdict = Verdict::kRefuse,
       .neither = {{13000, 14000}}},
      {.name = "refused, longer than the new size right after a piece that holds neither",
       .start = 0,
       .length = 4096,
       .old_size = 4096,
       .size_now = 5000,
       .states = "x",
       .verdict = Verdict::kRefuse,
       .neither = {{0, 5000}}},
  };
  for (const Case& c : cases) {
    JournalHeader header = HeaderFor(c.start, c.length, c.old_size);
    // Records the indices Decide asks about, in order, so the row checks the questions as well as
    // the answer: none left out, repeated or asked of a piece the file is too short to hold.
    std::vector<uint64_t> asked;
    Decision decision = Decide(header, c.size_now, [&](uint64_t index) {
      asked.push_back(index);
      // An index past the letters must not read outside the string. It gets a harmless answer here
      // and shows up as a failure in the comparison of `asked` below.
      return index < c.states.size() ? Letter(c.states[index]) : PieceState::kNew;
    });
    std::vector<uint64_t> expected_asked;
    for (uint64_t i = 0; i < c.states.size(); ++i) {
      expected_asked.push_back(i);
    }
    EXPECT_EQ(asked, expected_asked) << c.name;
    EXPECT_EQ(decision.verdict, c.verdict) << c.name;
    EXPECT_EQ(decision.cut, c.cut) << c.name;
    EXPECT_EQ(decision.neither, c.neither) << c.name;
  }
}

std::string Head(const JournalHeader& header, std::string_view name, std::string_view journal,
                 size_t* length = nullptr) {
  // Left uninitialised, and copied whole into the string returned, so BuildHead has to fill the
  // buffer to its end and not just write its text. The length it gives back is that of the text
  // without the padding.
  char out[kHeadSize];
  size_t n = BuildHead(header, name, journal, out);
  if (length != nullptr) {
    *length = n;
  }
  return std::string(out, kHeadSize);
}

std::string JournalNameOf(const std::string& name) {
  return "." + name + ".splicant-journal";
}

TEST(JournalHeadTest, NamesAreQuotedAndTheirControlCharactersEscaped) {
  struct Case {
    const char* name;
    std::string file;
    std::string file_line;
    bool control_note = false;
  };
  // A single quote cannot be escaped inside single quotes, so the shell's way is to close them,
  // add \' and open them again. Control characters become three octal digits: newline is \012, DEL
  // \177, ESC \033. UTF-8 bytes stay as they are. The first literal is split after \x01 because
  // the b following it would be read as another hex digit, and the one with a NUL needs its length
  // given or it would end there.
  const Case cases[] = {
      {.name = "plain", .file = "disk.img", .file_line = "  file='disk.img'\n"},
      {.name = "a quote", .file = "it's", .file_line = "  file='it'\\''s'\n"},
      {.name = "control characters",
       .file = std::string("a\x01"
                           "b\nc\x7f\x1b[m",
                           9),
       .file_line = "  file='a\\001b\\012c\\177\\033[m'\n",
       .control_note = true},
      {.name = "a NUL among them",
       .file = std::string("a\0b", 3),
       .file_line = "  file='a\\000b'\n",
       .control_note = true},
      {.name = "UTF-8 and a tab",
       .file = "caf\xC3\xA9\tx",
       .file_line = "  file='caf\xC3\xA9\\011x'\n",
       .control_note = true},
  };
  for (const Case& c : cases) {
    size_t length = 0;
    std::string head = Head(HeaderFor(5000, 8000, 9000), c.file, JournalNameOf(c.file), &length);
    std::string text = head.substr(0, length);
    EXPECT_NE(text.find(c.file_line), std::string::npos) << c.name << "\n" << text;
    // Reuses the escaped name from the expected line: 8 characters of "  file='" in front and 2
    // for the closing quote and newline, 10 in total. For disk.img that leaves 18 - 10 = 8
    // characters, to which the journal's dot and suffix are added.
    EXPECT_EQ(text.find("  journal='." + c.file_line.substr(8, c.file_line.size() - 10) +
                        ".splicant-journal'\n") != std::string::npos,
              true)
        << c.name << "\n"
        << text;
    EXPECT_EQ(text.find("control characters") != std::string::npos, c.control_note) << c.name;
    for (char ch : text) {
      // Where plain char is signed, a UTF-8 byte such as 0xC3 is negative and would fail the
      // comparison with 0x20.
      unsigned char byte = static_cast<unsigned char>(ch);
      EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7f)) << c.name << ": " << int{byte};
    }
    // After the text come newlines up to the full size of the head, so a shown head ends in blank
    // lines and CommandsOf finds a newline at the end of each line.
    EXPECT_EQ(head.substr(length), std::string(kHeadSize - length, '\n')) << c.name;
  }
}

TEST(JournalHeadTest, ALongNameIsCutToFitAndSaidSo) {
  struct Case {
    const char* name;
    std::string file;
  };
  // Names of 4000 bytes cannot appear twice, as file and as journal, within the head. Quotes and
  // control characters are harder still, since each takes four characters once escaped. The last
  // row is also 4000 bytes but 2000 characters, so the length in the message must count bytes.
  const Case cases[] = {
      {.name = "4000 bytes", .file = std::string(4000, 'n')},
      {.name = "4000 bytes of quotes", .file = std::string(4000, '\'')},
      {.name = "4000 control characters", .file = std::string(4000, '\x01')},
      {.name = "2000 two-byte characters",
       .file =
           [] {
             std::string s;
             for (int i = 0; i < 2000; ++i) {
               s += "\xC3\xA9";
             }
             return s;
           }()},
  };
  for (const Case& c : cases) {
    size_t length = 0;
    std::string head = Head(HeaderFor(5000, 8000, 9000), c.file, JournalNameOf(c.file), &length);
    ASSERT_LE(length, kHeadSize) << c.name;
    std::string text = head.substr(0, length);
    EXPECT_NE(text.find("are cut above (the file's is 4000 bytes long)"), std::string::npos)
        << c.name;
    // The names cut are not set, so that the commands, pasted, act on no other file.
    EXPECT_NE(text.find("\n  # file='"), std::string::npos) << c.name;
    EXPECT_NE(text.find("\n  # journal='."), std::string::npos) << c.name;
    // The assignment must appear just in its commented form. A shortened name that was really set
    // could be the name of some other file.
    EXPECT_EQ(text.find("\n  file="), std::string::npos) << c.name;
    // Cut between characters, never inside one.
    EXPECT_EQ(text.find("\xC3'"), std::string::npos) << c.name;
    // The numbers and the commands are all there.
    EXPECT_NE(text.find("New size: 0x32C8 (13000)\n"), std::string::npos) << c.name;
    // The text still ends with the command that removes the journal, so the room is gained by
    // shortening the names and not by losing the end of the text.
    EXPECT_TRUE(text.ends_with("  rm -- \"$journal\"\n")) << c.name;
  }
  // A name that fits is not cut.
  std::string fits(1000, 'n');
  std::string text = Head(HeaderFor(5000, 8000, 9000), fits, JournalNameOf(fits));
  EXPECT_NE(text.find("\n  file='" + fits + "'\n"), std::string::npos);
  // Relies on the head's fixed wording for this header being free of "cut"; using the word
  // elsewhere in the text would break this check.
  EXPECT_EQ(text.find("cut"), std::string::npos);
}

TEST(JournalHeadTest, TheNumbersInHexAndDecimal) {
  // The run starts at an odd offset so that the numbers are easy to tell apart. It ends at 5001 +
  // 8000 = 13001, keeps 9000 - 5001 = 3999 bytes, and they lie at 1048576 + 5001 = 1053577.
  std::string text = Head(HeaderFor(5001, 8000, 9000), "f", ".f.splicant-journal");
  for (const char* line :
       {"Position: 0x1389 (5001)\n", "Length:   0x1F40 (8000)\n", "Old size: 0x2328 (9000)\n",
        "New size: 0x32C9 (13001)\n",
        "Kept:     0xF9F (3999) bytes, in this journal from 0x101389 (1053577)\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

// The commands the head prints, run by /bin/sh on a file as the run left it and its journal
// beside it, give the file back as it was and remove the journal.
class JournalHeadCommandsTest : public ScratchTest {};

// The file as it was, the run's new bytes over it, and the journal of that run: head, header, the
// kept bytes and the table.
struct Scene {
  std::string before;
  std::string after;
  std::string journal;
};

Scene MakeScene(const JournalHeader& header, const std::string& name) {
  Scene scene;
  scene.before = header.flags & kFileDidNotExist ? "" : Pattern(header.old_size);
  scene.after = scene.before;
  // Growing with zeros also fills a gap between the old end and the run: with 9000 old bytes and a
  // start of 10000, bytes 9000 to 9999 read as zero, as a hole in a file would.
  scene.after.resize(header.new_size, '\0');
  // Dropping 17 of length + 17 bytes leaves exactly the run's length, so the replacement below
  // keeps the size at new_size.
  std::string run = Pattern(header.length + 17).substr(17);
  scene.after.replace(header.start, header.length, run);
  // Sized in full before anything is written, since the head, header and table go in through raw
  // pointers. The stretches between the parts stay zero.
  scene.journal.resize(JournalSize(header), '\0');
  BuildHead(header, name, JournalNameOf(name), scene.journal.data());
  EncodeHeader(header, reinterpret_cast<unsigned char*>(scene.journal.data() + kHeaderOffset));
  // A run wholly past the old size keeps nothing, and its start lies beyond `before`:
  // substr(10000) on 9000 bytes would throw.
  if (KeptLength(header) > 0) {
    scene.journal.replace(header.kept_offset, KeptLength(header),
                          scene.before.substr(header.start, KeptLength(header)));
  }
  Pieces pieces(header);
  for (uint64_t i = 0; i < pieces.Count(); ++i) {
    Piece piece = pieces.At(i);
    PieceSums sums;
    // Past the old size there are no old bytes to sum, and reading `before` there would run off
    // its end. The old sum then stays as PieceSums starts out.
    if (piece.has_old) {
      sums.old_sum = ChecksumOf(scene.before.data() + piece.start, piece.end - piece.start);
    }
    sums.new_sum = ChecksumOf(scene.after.data() + piece.start, piece.end - piece.start);
    EncodePieceSums(sums, reinterpret_cast<unsigned char*>(scene.journal.data() +
                                                           header.table_offset + 16 * i));
  }
  return scene;
}

// The head's indented lines: the two that set the names, then the commands.
std::string CommandsOf(const std::string& journal) {
  std::string head = journal.substr(0, kHeadSize);
  std::string script;
  size_t at = 0;
  while (at < head.size()) {
    // Needs a head that ends in a newline, which the padding provides. Without one, find would
    // give npos, end + 1 would wrap to 0 and the loop would start over.
    size_t end = head.find('\n', at);
    std::string line = head.substr(at, end - at);
    // Two leading spaces mark what is meant for the shell; the explanations and numbers start at
    // the margin and are left out.
    if (line.starts_with("  ")) {
      script += line + "\n";
    }
    at = end + 1;
  }
  return script;
}

TEST_F(JournalHeadCommandsTest, PutTheOldBytesBack) {
  struct Case {
    const char* name;
    std::string file;
    uint64_t start, length, old_size;
    uint32_t flags = 0;
    std::string block_size;  // the dd command's, or empty where there is none
  };
  // In the rows with a dd command, the block size is the largest power of two that divides both
  // the start and the kept length: 0x4000 and 0x1200 = 9 * 512 give 512. It divides the kept
  // bytes' offset too, because that has the same remainder modulo 1 MiB as the start. The space
  // after the number keeps "bs=1 " from matching bs=1048576. Without kept bytes there is nothing
  // to copy and no dd.
  const Case cases[] = {
      {.name = "an odd offset, the file grown",
       .file = "disk.img",
       .start = 5001,
       .length = 8000,
       .old_size = 9000,
       .block_size = "bs=1 "},
      {.name = "an even offset within the file",
       .file = "disk.img",
       .start = 5002,
       .length = 1002,
       .old_size = 9000,
       .block_size = "bs=2 "},
      {.name = "whole blocks within the file",
       .file = "disk.img",
       .start = 0x3000,
       .length = 0x2000,
       .old_size = 0x10000,
       .block_size = "bs=4096 "},
      {.name = "a length less aligned than its start",
       .file = "disk.img",
       .start = 0x4000,
       .length = 0x1200,
       .old_size = 0x10000,
       .block_size = "bs=512 "},
      {.name = "past 1 MiB, in whole MiB",
       .file = "disk.img",
       .start = 0x300000,
       .length = 0x200000,
       .old_size = 0x600000,
       .block_size = "bs=1048576 "},
      {.name = "a run wholly past the old size",
       .file = "disk.img",
       .start = 10000,
       .length = 3000,
       .old_size = 9000,
       .block_size = ""},
      {.name = "a name with quotes, spaces and a leading dash",
       .file = "-it's a 'file'",
       .start = 7,
       .length = 100,
       .old_size = 50,
       .block_size = "bs=1 "},
      {.name = "a file that did not exist",
       .file = "fresh",
       .start = 0,
       .length = 5000,
       .old_size = 0,
       .flags = kFileDidNotExist,
       .block_size = ""},
  };
  for (const Case& c : cases) {
    fs::path dir = Path("d");
    // Several rows use the same file name, so what an earlier row left must go before the next one
    // is set up.
    fs::remove_all(dir);
    fs::create_directory(dir);
    JournalHeader header = HeaderFor(c.start, c.length, c.old_size, c.flags);
    Scene scene = MakeScene(header, c.file);
    WriteFile(dir / c.file, scene.after);
    WriteFile(dir / JournalNameOf(c.file), scene.journal);
    std::string script = CommandsOf(scene.journal);
    // Checks both ways: dd must be there when bytes were kept and must be absent when none were.
    EXPECT_EQ(script.find(" dd ") != std::string::npos, !c.block_size.empty()) << c.name;
    if (!c.block_size.empty()) {
      EXPECT_NE(script.find(c.block_size), std::string::npos) << c.name << "\n" << script;
    }
    WriteFile(Path("run.sh"), script);
    // The commands use bare names, so the shell first changes to the file's directory; the script
    // lies one level up, apart from the files it acts on. With -e the first failing command ends
    // the script with an error, where otherwise the last command's status alone would count. The
    // directory is put in single quotes, so its path must not contain one.
    std::string command = "cd '" + dir.string() + "' && /bin/sh -e ../run.sh >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << c.name << "\n" << script;
    if (c.flags & kFileDidNotExist) {
      // A file the run created has to be gone, not merely cut to zero bytes.
      EXPECT_FALSE(fs::exists(dir / c.file)) << c.name;
    } else {
      // Comparing the whole contents covers the size as well, so growth that was not cut off would
      // fail here even with the old bytes back in place.
      EXPECT_EQ(ReadFile(dir / c.file), scene.before) << c.name << "\n" << script;
    }
    EXPECT_FALSE(fs::exists(dir / JournalNameOf(c.file))) << c.name;
  }
}

}  // namespace
