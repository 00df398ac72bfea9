// The two files of a splice, as they are found before anything is asked. Each stays open from
// here to the end, so that the file that was shown and confirmed is the file copied from or
// patched; only the run of bytes that is copied ever passes through memory, so the cost of a
// splice follows its length, not the sizes of the files.
#ifndef SPLICANT_FILES_H_
#define SPLICANT_FILES_H_

#include <cstdint>
#include <string>

#include "ending.h"
#include "platform/platform.h"

struct OpenedFile {
  platform::File file;
  int64_t size = 0;          // at the time of opening; 0 when the system cannot tell
  int64_t device_size = -1;  // a device's size where it has one (a disk), else -1
  bool stream = false;       // read once, front to back (see platform::IsStream)
  bool device = false;       // see platform::IsDevice
};

// The destination, from the moment it is found up to its write-back, which takes it over: the
// existing file opened; or a fresh file a stream source's bytes already went into, or how writing
// them there failed; or none of these, for a fresh file the write-back makes.
struct Destination {
  OpenedFile existing;  // open when the destination exists
  // A fresh destination that already holds the run at dst_pos: made without any name, it is only
  // to be named. Not open otherwise.
  platform::FreshFile filled;
  // How writing a stream's bytes into the fresh destination failed, if it did: nothing of it is
  // left, and the write-back ends so.
  Outcome fill_failed;

  bool Filled() const { return filled.file.IsOpen(); }
  // True once the stream's bytes went into a fresh destination, whole or not: it was decided
  // then, and a name taken meanwhile is found when the fresh file is to be named.
  bool MadeFresh() const { return Filled() || !fill_failed.GoesOn(); }
};

// Opens an existing file for reading and writing; never creates one. False when it cannot be
// opened; platform::LastError() then says why.
bool OpenExistingFile(const std::string& name, OpenedFile& opened);

// True when the destination names an entry that is not a directory.
bool DestinationExists(const std::string& name);

#endif  // SPLICANT_FILES_H_
