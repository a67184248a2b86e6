#include "platform/linux/ProcessMemory.h"

#include <malloc.h>

namespace korventa {

void tuneAllocatorForLongRuns() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void returnFreedMemoryToTheSystem() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace korventa
