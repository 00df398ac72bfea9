// The two files of a splice, as they are found before anything is asked. Each stays open from
// here to the end, so that the file that was shown and confirmed is the file copied from or
// patched; only the run of bytes that is copied ever passes through memory, so the cost of a
// splice follows its length, not the sizes of the files.
#ifndef SPLICANT_FILES_H_
#define SPLICANT_FILES_H_

#include <cstdint>
#include <string>

#include "platform/platform.h"

struct OpenedFile {
  platform::File file;
  int64_t size = 0;          // at the time of opening; 0 when the system cannot tell
  int64_t device_size = -1;  // a device's size where it has one (a disk), else -1
  bool stream = false;       // read once, front to back (see platform::IsStream)
  bool device = false;       // see platform::IsDevice
};

// Opens an existing file for reading and writing; never creates one. False when it cannot be
// opened; platform::LastError() then says why.
bool OpenExistingFile(const std::string& name, OpenedFile& opened);

// True when the destination names an entry that is not a directory.
bool DestinationExists(const std::string& name);

#endif  // SPLICANT_FILES_H_
