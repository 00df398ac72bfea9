// What a run does with the journal an earlier run left beside a file it was writing when it was
// killed or the power went: the earlier run's bytes stay where they were all written, and are put
// back where they were not, before this run reads or writes the file. A journal that cannot be
// shown to be the file's own is never used.
#ifndef SPLICANT_RECOVER_H_
#define SPLICANT_RECOVER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "journal.h"
#include "write_event.h"

enum class Found {
  // No journal; or one of a run killed before its first write to the file, which went; or a
  // name that leads to no regular file, or to one that cannot be opened (the stages after this
  // one say why).
  kNone,
  // The earlier run had written all its bytes: they stay, and the journal went.
  kWhole,
  // The earlier run had not ended: its bytes are put back, the growth cut away, and the journal
  // went.
  kPutBack,
  // The earlier run was making the file, under its own name (where the file system gives no
  // other way), and had not ended: the part it wrote is removed, and the journal went.
  kRemoved,
  // A journal stands there that was not used, for `unused`: it stays, and the run goes on.
  kNotUsed,
  // The file holds bytes that are neither those the earlier run found nor those it wrote
  // (`neither`), or putting them back failed (`error`): nothing more is changed, the journal
  // stays, and the file is not to be touched.
  kRefused,
};

// Why a journal was not used.
enum class Unused {
  kUntrusted,     // not a journal this user may trust (its owner, mode, links), or corrupt
  kNotItsFile,    // of another file: the file was replaced since
  kWriterMayRun,  // the file system has no locks, and the journal's writer may still be running
  kUnlockable,    // the file could not be locked; the system's code is in `error`
  // The earlier run was making the file, and it holds more than that run wrote: it is left.
  kMadeFileHoldsMore,
};

struct Recovery {
  Found found = Found::kNone;
  Unused unused = Unused::kUntrusted;
  // The journal's path for the name, where it has one: given also where none was found.
  std::string journal;
  // Which file the journal is, where one was opened: a second name of the same file, which may
  // reach it by another path, is not recovered twice.
  bool opened = false;
  uint64_t journal_device = 0;
  uint64_t journal_inode = 0;
  // The earlier run, as its journal gives it.
  uint64_t start = 0;
  uint64_t length = 0;
  uint64_t old_size = 0;
  bool cut = false;                     // kPutBack: the file was cut back to `old_size`
  std::vector<journal::Range> neither;  // kRefused: where the file holds neither
  int error = 0;                        // kRefused, kNotUsed: the system's code, where one failed
};

// Looks for the journal beside `name` and does what it says, telling `watcher` (where not null)
// while it waits for another program's lock on the file. The journal `done` found, where not
// null (one already dealt with in this run), is not looked at again.
Recovery RecoverFile(const std::string& name, const Watcher* watcher,
                     const Recovery* done = nullptr);

#endif  // SPLICANT_RECOVER_H_
