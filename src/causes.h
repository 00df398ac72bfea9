// The words of why a file could not be opened, read or written, as a person at a terminal is told
// them: the outcome of a stage in, the parts of one line out. What the line needs from the system
// (its words for an error code, the file-size limit, the places a temporary file was tried in)
// is gathered by the caller and handed in, so that the words alone decide nothing but the words.
#ifndef SPLICANT_CAUSES_H_
#define SPLICANT_CAUSES_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ending.h"
#include "format.h"
#include "screen_text.h"
#include "text.h"

// A place a temporary file was made in, or tried in and refused.
struct CausePlace {
  std::string_view directory = {};
  std::string_view variable = {};  // the variable that chose the directory; empty where none did
  std::string_view words = {};     // the system's words for why a place tried refused
};

// What the system says about an outcome, as far as its words need it. Each member has its value
// where it is not given, so that a record names only the facts that matter to it.
struct CauseFacts {
  static constexpr int kMostPlaces = 4;  // as many places as the keeping tries note

  std::string_view name = {};   // the file the line is about
  std::string_view words = {};  // the system's words for the outcome's error code
  // The source that could not be opened can be opened for reading alone.
  bool source_readable = false;
  int64_t size_limit = -1;  // the largest file this process may write; -1 where none is set
  bool too_large = false;   // the error code says a file grew past the largest it may be
  CausePlace tried[kMostPlaces] = {};  // for kNowhereToKeep: each place tried, in order
  int tried_count = 0;
  // For kKeepingFailed: the place the temporary file was made in; what failed there is said in
  // `words`.
  CausePlace made = {};
  // For kScratch: where a stream's temporary file goes, and the variable that chooses it.
  std::string_view scratch_directory = {};
  std::string_view scratch_variable = {};
  // For kJournalKept: the journal's path; empty where the file has none the tool can tell.
  std::string_view journal = {};
};

// The parts of a cause's line, without the tool's name before them, and the storage they are
// built in. It is large, and meant to be kept in static storage: the line is said from the undo
// too, which must not run out of stack.
struct CauseLine {
  static constexpr size_t kMostParts = 3 + 2 * CauseFacts::kMostPlaces;

  ScreenPart parts[kMostParts];
  size_t count = 0;
  FixedText<512> text;
  // A name as a shell's word: a single quote in it takes four bytes.
  FixedText<4 * kMaxFormatted + 2> quoted;
  FixedText<320> reasons[CauseFacts::kMostPlaces];

  std::span<const ScreenPart> view() const { return {parts, count}; }
};

// The line that says why `outcome` ended as it did, with `facts`; no part for Cause::kNone.
void DescribeCause(const Outcome& outcome, const CauseFacts& facts, CauseLine& line);

// Said where another program cut the destination short, as the cause and as what an undo left.
template <size_t kCapacity>
void AddCutShort(FixedText<kCapacity>& text, int64_t size) {
  text.Add("another program cut it to ");
  text.AddDecimal(size);
  text.Add(" bytes while the run was written");
}

#endif  // SPLICANT_CAUSES_H_
