#include "files.h"

bool OpenExistingFile(const std::string& name, OpenedFile& opened) {
  opened.file = platform::OpenExisting(name);
  if (!opened.file.IsOpen())
    return false;
  if (!platform::FileSize(opened.file, opened.size))
    opened.size = 0;
  if (!platform::DeviceSize(opened.file, opened.device_size))
    opened.device_size = -1;
  return true;
}

bool DestinationExists(const std::string& name) {
  return platform::EntryExists(name);
}
