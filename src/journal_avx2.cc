// The journal's piece checksums through the processor's AVX2 unit: the very XXH3 values
// journal.cc computes, in about half the time over a 4 KiB piece, which is most of what a large
// journaled run costs beyond its copy. This file alone is built with -mavx2, so it holds nothing
// but the hash (no C++ library header, whose inline functions could be taken from here by the
// linker and run where the unit is missing), and journal.cc calls it only where the processor
// says it has the unit.
#define XXH_INLINE_ALL
#define XXH_STATIC_LINKING_ONLY
#define XXH_VECTOR XXH_AVX2
#include <xxhash.h>

namespace journal {

unsigned long long ChecksumWithAvx2(const void* data, size_t size) {
  return XXH3_64bits(data, size);
}

}  // namespace journal
