/*
 * Opens the files of a copy and works out sizes, reading none of their bytes: a source image takes
 * its file's size, a destination also the room its run needs.
 */
#include "image.h"

#include <algorithm>

bool LoadImage(const std::string& name, int64_t dst_pos, int64_t length, FileImage& image,
               int64_t& transfer_count) {
  platform::File file = platform::OpenExisting(name);
  if (!file.IsOpen())
    return false;
  int64_t file_size = std::max<int64_t>(platform::FileSize(file), 0);
  image.file = std::move(file);
  image.size =
      dst_pos == kNotDestination ? file_size : DestinationImageSize(file_size, dst_pos, length);
  transfer_count = file_size;
  return true;
}

bool DestinationExists(const std::string& name) {
  return platform::EntryExists(name);
}

FileImage FreshImage(int64_t size) {
  FileImage image;
  image.size = size;
  return image;
}

int64_t DestinationImageSize(int64_t file_size, int64_t dst_pos, int64_t length) {
  return std::max(file_size, dst_pos + length);
}

int64_t RunLength(int64_t length, int64_t source_size, int64_t src_pos) {
  if (length <= 0)
    length = source_size;
  // A start past the source's end gives 0, not a negative length: 10 bytes from position 12 make
  // max(-2, 0).
  return std::min(length, std::max<int64_t>(source_size - src_pos, 0));
}
