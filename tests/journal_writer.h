// Journals planted beside a file as a run over it writes them, for the tests of what a later run
// does with one: the same bytes, in the same order, through the same calls, stopped wherever a
// kill could stop the writer.
#ifndef SPLICANT_TESTS_JOURNAL_WRITER_H_
#define SPLICANT_TESTS_JOURNAL_WRITER_H_

#include <cstdint>
#include <string>

#include "scratch.h"

// A run over an existing file: its new bytes at `start`.
struct PlantedRun {
  uint64_t start = 0;
  std::string bytes;
  uint32_t flags = 0;  // the header's flags
  // The file's identity in the header; false as a writer of a file it makes leaves it where it
  // was stopped before the file existed.
  bool identified = true;
};

// How far the writer of the journal came before it was stopped.
enum class JournalStage {
  kMade,      // the journal made, nothing in it
  kHead,      // its text head written
  kNoHeader,  // its head, kept bytes and table written, not its header
  kComplete,  // its header written last: the run may now be written into the file
};

// Writes the journal of `run` over the file at `path`, as the file is now (its old bytes), up to
// `stage`, and returns its path; empty, with a test failure, where it could not.
std::string PlantJournal(const fs::path& path, const PlantedRun& run,
                         JournalStage stage = JournalStage::kComplete);

// Writes into the file at `path` what the run's writer had written when it was stopped: the file
// grown to the run's end (where `grown` and the run ends past it), then the first `done` bytes
// of the run.
void WriteRunPart(const fs::path& path, const PlantedRun& run, size_t done, bool grown = true);

// The file's bytes with the first `done` bytes of the run written over them (and grown, as
// WriteRunPart grows it).
std::string WithRun(const std::string& old, const PlantedRun& run, size_t done, bool grown = true);

#endif  // SPLICANT_TESTS_JOURNAL_WRITER_H_
