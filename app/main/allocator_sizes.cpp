#include "app/main/allocator_sizes.h"

#include <malloc.h>

namespace tolvar::app::program {

void fix_allocator_thresholds() {
  // Setting either ends glibc's raising of both. Each fails only for a size beyond glibc's largest,
  // which these are not.
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedApartFrom));
  (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kArenaTopKept));
}

}  // namespace tolvar::app::program
