#include "base/memory_tuning.h"

#include <cstdlib>  // defines __GLIBC__ on glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ovrel {

void return_large_blocks_to_system() {
#if defined(__GLIBC__)
  // Setting the threshold keeps glibc from raising it after the first large block is freed: blocks above it
  // are mapped on their own and unmapped when freed instead of staying in the heap.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace ovrel
