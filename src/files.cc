#include "files.h"

bool OpenExistingFile(const std::string& name, OpenedFile& opened) {
  opened.file = platform::OpenExisting(name);
  if (!opened.file.IsOpen())
    return false;
  // One look for all it tells; a file whose size the system cannot tell counts as empty.
  platform::FileFacts facts;
  platform::Examine(opened.file, facts);
  opened.size = facts.size;
  opened.device_size = facts.device_size;
  opened.stream = facts.stream;
  opened.device = facts.device;
  return true;
}

bool DestinationExists(const std::string& name) {
  return platform::EntryExists(name);
}
