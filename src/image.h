// The files the copy works on. A file image stands for a whole file as the copy sees it; the
// bytes stay in the file and only the run that is copied ever passes through memory, so the cost
// of a splice follows its length, not the sizes of the files.
#ifndef SPLICANT_IMAGE_H_
#define SPLICANT_IMAGE_H_

#include <cstdint>
#include <string>

#include "platform/platform.h"

// A run of bytes waiting to be written into a destination image.
struct PendingRun {
  const struct FileImage* source = nullptr;
  int64_t src_pos = 0;
  int64_t dst_pos = 0;
  int64_t length = 0;
};

struct FileImage {
  // The loaded file, kept open from its load to the end of the run so that the file that was
  // shown and confirmed is the file that is copied from or patched. Not open for a fresh image.
  platform::File file;
  int64_t size = 0;  // the image size: what the file will hold after the write-back
  PendingRun run;    // destination only: set by the splice
};

// Opens an existing file for reading and writing. False when it cannot be opened; otherwise the
// image has the file's size, or for a destination (dst_pos >= 0) the size the copy needs, and
// `transfer_count` is the count of the file's bytes the image holds.
bool LoadImage(const std::string& name, int64_t dst_pos, int64_t length, FileImage& image,
               int64_t& transfer_count);
inline constexpr int64_t kNotDestination = -1;

// True when the destination names an entry that is not a directory.
bool DestinationExists(const std::string& name);

// An image for a destination that does not exist yet.
FileImage FreshImage(int64_t size);

// The larger of the destination's present size and the end of the run.
int64_t DestinationImageSize(int64_t file_size, int64_t dst_pos, int64_t length);

// The length default and the clip to what the source holds: a length of 0 or below means the
// whole source, and a run never reaches past the source's end.
int64_t RunLength(int64_t length, int64_t source_size, int64_t src_pos);

#endif  // SPLICANT_IMAGE_H_
