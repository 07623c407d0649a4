#include "base/memory_tuning.h"

#include <cstdlib>  // defines __GLIBC__ on glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ovrel {

void keep_freed_memory_for_reuse() {
#if defined(__GLIBC__)
  // Blocks up to the largest threshold glibc allows come from the heap, where a freed block is reused by the
  // next, instead of being mapped and unmapped each time; the heap keeps what is freed at its top until
  // return_freed_memory_to_system. Both set, glibc no longer adapts them.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
#endif
}

void return_freed_memory_to_system() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace ovrel
