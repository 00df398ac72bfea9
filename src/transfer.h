// The copy itself: the splice into the destination image, the confirmation before existing data
// is overwritten, and the write-back that patches the destination in place.
#ifndef SPLICANT_TRANSFER_H_
#define SPLICANT_TRANSFER_H_

#include <cstdint>
#include <string>

#include "image.h"

// Places `length` bytes of the source, from `src_pos`, at `dst_pos` of the destination image.
// Nothing reaches a file before the write-back.
void Splice(const FileImage& source, int64_t src_pos, FileImage& dest, int64_t dst_pos,
            int64_t length);

// Reads the answer line from standard input and says whether it begins with "Y" or "y". The line
// ends at CR, LF or Ctrl-Z or at the end of input; a CR with one LF after it, or an LF, is taken
// with it, and nothing after the line is read.
bool ConfirmOverwrite();

// Whether the first byte of an answer line lets the copy go on (-1: the line was empty or the
// input had ended).
bool AnswerGoesOn(int first_byte);

enum class CopyResult { kDone, kReadFailed, kWriteFailed, kOutOfMemory };

// Copies `length` bytes between two open files as if through one buffer holding the whole run:
// where both name the same file and the ranges overlap, the run is the bytes as they were before.
CopyResult CopyRun(const platform::File& from, int64_t from_pos, const platform::File& to,
                   int64_t to_pos, int64_t length);

// Writes the destination image to `dest_file`: an existing file is patched in place and grown to
// the image size when the run reaches past its end; a fresh one is created (never through an
// existing entry) at the image size. On failure every byte outside the run is as it was: a grown
// file is cut back to its old size, and a fresh file is removed. `transfer_count` is the size the
// file has afterwards.
CopyResult WriteBack(const std::string& dest_file, FileImage& dest, int64_t& transfer_count);

#endif  // SPLICANT_TRANSFER_H_
