// The two files of a splice, as they are found before anything is asked. Each stays open from
// here to the end, so that the file that was shown and confirmed is the file copied from or
// patched; only the run of bytes that is copied ever passes through memory, so the cost of a
// splice follows its length, not the sizes of the files.
#ifndef SPLICANT_FILES_H_
#define SPLICANT_FILES_H_

#include <cstdint>
#include <string>
#include <variant>

#include "copy.h"
#include "ending.h"
#include "platform/platform.h"

// A file as it was opened, with what one look at it told.
struct OpenedFile {
  platform::File file;
  int64_t size = 0;          // at the time of opening; 0 when the system cannot tell
  int64_t device_size = -1;  // a device's size where it has one (a disk), else -1
  bool stream = false;       // read once, front to back (see platform::IsStream)
  bool device = false;       // see platform::IsDevice
};

// The source as the run is read from it, once a stream's run is taken (see stream.h): an open
// file, or bytes in memory.
struct Source {
  // The file the run is read from: the source itself, or the temporary file a stream's run went
  // to. A stream whose run is in memory stays open here, and is never read again.
  platform::File file;
  // A stream's run, where it is in memory; it is then read from here, never from `file`.
  CopyBuffer::Block in_memory;
  int64_t size = 0;   // the file's when it was opened, or the count taken from a stream
  int64_t start = 0;  // where the run starts in it: src_pos, or 0 in a stream's run taken
};

// The destination, decided once before anything is asked, and then taken over by the
// write-back. What it is decides all the write-back does with it, and each kind carries what it
// needs for that.
struct Destination {
  // An existing file, opened for reading and writing: it is patched in place.
  struct Existing {
    OpenedFile opened;
  };
  // No file of that name (or a directory's, which no file can take): the write-back makes it.
  struct ToMake {};
  // A fresh file a stream source's run already went into, at dst_pos, made without any name: it
  // is only to be checked and named.
  struct Filled {
    platform::FreshFile fresh;
  };
  // A fresh file the stream's run could not all be written into: nothing of it is left, and the
  // write-back ends as writing it did.
  struct FillFailed {
    Outcome failure;
  };
  // The kinds in the order of `state`'s alternatives.
  enum class Kind { kToMake, kExisting, kFilled, kFillFailed };

  std::string name;  // as given on the command line
  std::variant<ToMake, Existing, Filled, FillFailed> state;

  Kind kind() const { return static_cast<Kind>(state.index()); }
  // Whether a file of that name stood there when it was looked at.
  bool Exists() const { return kind() == Kind::kExisting; }
  // The existing file; only for Kind::kExisting.
  OpenedFile& existing() { return std::get<Existing>(state).opened; }
  const OpenedFile& existing() const { return std::get<Existing>(state).opened; }
};

// Opens an existing file for reading and writing; never creates one. False when it cannot be
// opened; platform::LastError() then says why.
bool OpenExistingFile(const std::string& name, OpenedFile& opened);

// True when the destination names an entry that is not a directory.
bool DestinationExists(const std::string& name);

// Makes the fresh destination `name` where nobody sees it (platform::CreateFresh), the one way a
// fresh destination is made. With `unnamed_only`, only a file with no name at all will do (the
// stream's run goes into it while the stream is still read, which may be long, and a kill must
// leave nothing behind); one that would stand under a passing name meanwhile is given up at
// once, and so is none at all, with kWriteFailed and no cause: the caller then takes another way.
// Otherwise ends kGoOn with `made` open; kWriteFailed with Cause::kNameTakenFirst or
// Cause::kIsDirectory where another entry took the name first, where it is made under the name
// itself, or with the system's error code. With `held`, one to stand under the name itself is
// not made yet (platform::CreateFresh): it ends kGoOn with `made` not open, for MakeHeldFresh.
Outcome MakeFresh(const std::string& name, bool unnamed_only, platform::FreshFile& made,
                  bool held = false);
// Makes the held fresh file under its name; ends as MakeFresh does.
Outcome MakeHeldFresh(platform::FreshFile& made);

#endif  // SPLICANT_FILES_H_
