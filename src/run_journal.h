// The journal of one write-back over an existing file: `.NAME.splicant-journal` beside it, made
// before the run is written and holding the bytes the run replaces, a table of what each piece
// of the run held before and is to hold after, and last a header that says what it is. A kill
// or a power cut of the writer leaves it for the next run, which puts the file back from it;
// the layout is journal.h's. The writer holds the file's write-back lock from before the journal
// is made until after it is removed.
#ifndef SPLICANT_RUN_JOURNAL_H_
#define SPLICANT_RUN_JOURNAL_H_

#include <cstdint>
#include <string>

#include "copy.h"
#include "ending.h"
#include "journal.h"
#include "keep.h"
#include "platform/platform.h"

// The run as the journal records it, and where its new bytes are read from for the table: the
// source's file at `src_pos`, or `in_memory` where the run is held there.
struct JournaledRun {
  int64_t start = 0;
  int64_t length = 0;
  int64_t old_size = 0;
  const platform::File* from = nullptr;
  const char* in_memory = nullptr;
  int64_t src_pos = 0;
  // The journal and its directory flushed before the run's first byte, so that it outlasts a
  // power cut as well as a kill.
  bool durable = false;
};

// What the journal records as the file's generation: the system's generation number where it
// gives one, else its birth time in nanoseconds, else 0. The writer and a later run's check of
// the file both take it from here.
uint64_t JournalGeneration(const platform::FileIdentity& identity);

class RunJournal {
 public:
  RunJournal() = default;
  RunJournal(const RunJournal&) = delete;
  RunJournal& operator=(const RunJournal&) = delete;

  // Makes the journal beside `file`, opened as `name`, and writes it whole: the head, the kept
  // bytes (in `kept`, which then holds them for an undo within this run too), the table, the
  // header. Ends kGoOn with the journal open; kGoOn with it not open where no journal can stand
  // beside the file (no path leads to it, the name is too long for the journal's, the directory
  // refuses it or holds one already, or it could not be written there: Failure() says how the
  // writing failed), or where the run is too large to keep (kept.how
  // kLeftOut); a journal not kept is taken away again, and `kept` then holds nothing. Ends
  // kWriteFailed where the file's bytes could not be read for it, kReadFailed where the
  // source's could not, kInterrupted.
  Outcome Write(const platform::File& file, const std::string& name, const JournaledRun& run,
                CopyBuffer& buffer, KeptBytes& kept);

  // The journal of a file the run makes under its own name `name`, written whole before the
  // file exists (its old size 0, so its table holds only the new bytes' checksums), flagged
  // journal::kFileDidNotExist, with no identity of the file yet: a kill from the file's making
  // on leaves it for the next run, which removes what the run had made of the file. Locked
  // until it goes, so that a later run that finds it without a file leaves it to its writer.
  // Ends as Write does; no journal where none can stand beside the name.
  Outcome WriteForMade(const std::string& name, const JournaledRun& run);
  // The made file's identity written into the header, in the one write the header was written
  // with (and with `durable`, flushed with the directory, which now holds the file's entry). A
  // journal that stands on another file system than the file is taken away: kGoOn with it not
  // open. Ends kWriteFailed with Cause::kJournalFailed where the header could not be written.
  Outcome Identify(const platform::File& made, bool durable);

  bool IsOpen() const { return journal_.IsOpen(); }
  // Where it could not be written: Cause::kJournalFailed and the system's code. Else kGoOn.
  const Outcome& Failure() const { return failure_; }
  const std::string& path() const { return path_; }

  // Takes the journal away: removed while its name still leads to it, else cut to no bytes,
  // which a later run takes for a journal that never held a run. With `durable`, its directory
  // is flushed afterwards. False where neither could be done.
  bool Remove(bool durable);

 private:
  // `file` null: the file is still to be made, and nothing of it is kept.
  Outcome Fill(const platform::File* file, const JournaledRun& run, CopyBuffer& buffer,
               KeptBytes& kept);
  // Writes the head and the header, built in `room` (kHeadSize + kHeaderSize bytes) where given.
  Outcome PutFront(char* room = nullptr);

  platform::File journal_;
  platform::FileIdentity identity_;  // the journal's own
  journal::JournalHeader header_;    // as written last
  std::string path_;
  Outcome failure_;
};

#endif  // SPLICANT_RUN_JOURNAL_H_
