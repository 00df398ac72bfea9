// The bytes a run replaces: kept before the first of them is written over, and put back when the
// write-back ends before it is committed, so that a patch lands whole or not at all.
#ifndef SPLICANT_KEEP_H_
#define SPLICANT_KEEP_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "copy.h"
#include "ending.h"
#include "platform/platform.h"

// Up to this much is kept in memory.
inline constexpr int64_t kKeptInMemory = int64_t{1} << 20;
// The most that is kept by copying it: keeping costs a read and a write of every byte the run
// replaces, so a larger part is kept only where the file system shares its blocks instead, which
// costs no copy; elsewhere it is not kept.
inline constexpr int64_t kKeepBound = int64_t{64} << 20;
// What a temporary file's offsets are moved by, so that blocks of any file system up to this
// size line up with the destination's.
inline constexpr int64_t kKeepAlignment = int64_t{1} << 20;

struct KeptBytes {
  enum class How {
    kNothing,  // the run replaces no existing byte
    kMemory,   // in `bytes`, with the holes in `holes`
    kCopied,   // in `file`, copied, holes as holes
    kShared,   // in `file`, sharing the destination's blocks
    kLeftOut,  // not kept, and the write-back goes on: over the bound where the blocks could
               // not be shared, or a device's
  };
  How how = How::kNothing;
  int64_t start = 0, end = 0;  // the destination's bytes [start, end)
  std::unique_ptr<char[]> bytes;
  struct Span {
    int64_t start, end;
  };
  std::vector<Span> holes;
  // Where `start` lies in a hole: where that hole begins, looked for as far back as a block of
  // any file system reaches; `start` otherwise. Likewise where a hole that holds the last byte
  // ends, else `end`. The run's first and last writes allocate whole blocks around them, which a
  // put-back punches whole again, so that the file holds the space it held.
  int64_t hole_before = 0, hole_after = 0;
  platform::File file;
  // Where the bytes are held when they are not in `file`: the run's journal, which the
  // write-back owns.
  const platform::File* journal = nullptr;
  int64_t base = 0;  // the destination's offset at offset 0 of the file that holds them

  const platform::File& Store() const { return journal != nullptr ? *journal : file; }

  // Whether a failure can be undone byte for byte.
  bool Kept() const { return how != How::kLeftOut; }
};

// Keeps [start, end) of the destination `dest`, whose name is `dest_name`: in memory up to
// kKeptInMemory, else in a temporary file on the destination's own file system (see
// platform::CreateKeeping), sharing its blocks where the file system can, else copied up to
// kKeepBound. Ends kGoOn, also where a part over the bound is left out (`kept.how` says so);
// kWriteFailed with Cause::kNowhereToKeep where no temporary file can be made for a part that
// should be kept, with Cause::kKeepingFailed, and the system's error code, where that file could
// not take them (its file system full or failing), with Cause::kNotKept, and the system's error
// code, where they cannot be kept otherwise (memory, a failed read); kInterrupted.
Outcome Keep(const platform::File& dest, const std::string& dest_name, int64_t start, int64_t end,
             CopyBuffer& buffer, KeptBytes& kept);

// Keeps [start, end) of `dest` in `journal` at offsets `base` less than the destination's (a
// multiple of kKeepAlignment apart), sharing its blocks where the file system can, else copying
// them, holes as holes, up to kKeepBound; a larger part whose blocks cannot be shared is left
// out (`kept.how` says so). Ends as Keep does, with Cause::kKeepingFailed where the journal
// could not take them.
Outcome KeepInJournal(const platform::File& dest, int64_t start, int64_t end,
                      const platform::File& journal, int64_t base, CopyBuffer& buffer,
                      KeptBytes& kept);

// Puts the kept bytes back, holes as holes where the file system can punch them (the blocks
// around a hole that the run's writes allocated whole again), else as zeros; never past `limit`,
// the size the destination has now. Blocks that were shared are shared back,
// which needs no space. False when not all of them could be put back; `first_missed` is then the
// first byte that may not hold what it held.
bool PutBack(const platform::File& dest, KeptBytes& kept, CopyBuffer& buffer, int64_t limit,
             int64_t& first_missed);

#endif  // SPLICANT_KEEP_H_
