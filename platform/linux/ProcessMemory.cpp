#include "platform/linux/ProcessMemory.h"

#include <malloc.h>
#include <sys/prctl.h>

namespace korventa {

void tuneAllocatorForLongRuns() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  // x264 asks for transparent huge pages for its pictures; each then takes memory in 2 MiB steps,
  // the rounding alone several MB while streaming, for no measurable speed here.
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
}

void returnFreedMemoryToTheSystem() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace korventa
