// Preloaded into the tool by the tests: every request for a large block of memory fails, as it
// would on a machine whose memory is exhausted, while the small ones the start-up needs succeed.
#include <cerrno>
#include <cstddef>

extern "C" void* __libc_malloc(size_t size);

extern "C" void* malloc(size_t size) {
  if (size >= (size_t{1} << 19)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}
