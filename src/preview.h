// Before the question, for a person at a terminal: what a run over an existing destination will
// change (how many of the bytes it replaces differ, where, and a view of the first of them, old
// and new; or that they are more than are compared), how far the file grows, and whether a run that
// ends early could be put back; and before anything, the empty arguments that moved the others up.
// All of it is worked out only where standard error is a terminal, so that a run whose standard
// error is not one reads and computes nothing more for it, and standard output never changes for
// it.
#ifndef SPLICANT_PREVIEW_H_
#define SPLICANT_PREVIEW_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plan.h"
#include "platform/platform.h"
#include "text.h"

// The most bytes compared with the run before the question: read in pieces, both sides, they cost
// less than a person notices on a disk of today. A device (a stick, a card) reads slower, and a
// run written onto one is usually a whole image, which gets no comparison.
inline constexpr int64_t kComparedBound = int64_t{16} << 20;
inline constexpr int64_t kComparedOnDevice = int64_t{1} << 20;
// The bytes from the first that differs held for the view: four rows of sixteen.
inline constexpr int kViewBytes = 64;

struct RunPreview {
  int64_t dst_pos = 0;
  // The run's length, and how many of its bytes land on bytes the destination holds.
  int64_t length = 0;
  int64_t replaced = 0;
  // Whether those were compared with the run's own bytes (within the bound, every read whole);
  // then how many differ, and the first and last of them.
  bool compared = false;
  int64_t differing = 0;
  int64_t first = -1, last = -1;
  // Whether they were left uncompared for being more than the bound: kComparedBound, or
  // kComparedOnDevice where the destination is a device.
  bool past_bound = false;
  bool device = false;
  // The bytes from `first` on, as they are and as the run makes them, up to the replaced end.
  int viewed = 0;
  unsigned char was[kViewBytes] = {};
  unsigned char now[kViewBytes] = {};
  // The destination's size now and once written.
  int64_t old_size = 0, new_size = 0;
  // Why a run that ends early (a failure, an interrupt) could not be put back, if it could not.
  enum class Unkept { kNo, kDevice, kOverBound };
  Unkept unkept = Unkept::kNo;
};

// The two files as they were opened. `in_memory`, when not null, is the source's run in memory (a
// stream's, see Source), read instead of `source`.
struct PreviewFiles {
  const platform::File& source;
  const char* in_memory;
  const platform::File& dest;
  const std::string& dest_name;
  int64_t dest_size;  // when it was opened
  bool dest_device;
};

// Works out what the planned run over the existing destination will do, reading the bytes it
// replaces and its own: as they are now, before any is written, so that a run within one file
// shows the bytes as they were before the copy, as the copy itself takes them. Holes read as
// zeros. A read that fails or ends early leaves the bytes uncompared; nothing else fails.
RunPreview PreviewRun(const SplicePlan& plan, const PreviewFiles& files);

// The lines a terminal `columns` wide is shown, each fitted to it as every line for a person is
// (FitForScreen: rows one column short of the width, broken at blanks, a name shortened in its
// middle and never broken), but for the rows of bytes, which keep a layout of their own. The
// storage holds three lines, each with a name as long as a terminal is wide, escaped.
using PreviewText = FixedText<32768>;
void DescribePreview(const RunPreview& preview, std::string_view dest_name, size_t columns,
                     PreviewText& out);

// The line for empty arguments among the first five, which are left out and move the ones after
// them up: which they were, and what each argument from the first of them on became. False, with
// nothing added, when no empty argument counts.
bool DescribeEmptyArguments(const std::vector<std::string>& args, size_t columns, PreviewText& out);

#endif  // SPLICANT_PREVIEW_H_
