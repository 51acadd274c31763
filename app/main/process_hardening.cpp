/*
 * Changes two kernel settings of the calling process; either failure ends in a logged warning, so
 * callers never learn of it.
 */
#include "app/main/process_hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/log.h"
#include "base/open_file_limit.h"

namespace tolvar::app::program {

void raise_open_file_limit() {
  // Zeroed because the read's result is ignored: if it fails, the warning below reports 0, not
  // garbage.
  rlimit before{};
  (void)getrlimit(RLIMIT_NOFILE, &before);
  if (auto raised = base::raise_open_file_limit(); !raised)
    base::logger("app")->warn("the open-file limit stays at {}: {}",
                              static_cast<std::uint64_t>(before.rlim_cur), std::strerror(raised.error()));
}

void make_undumpable() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    base::logger("app")->warn("the process stays dumpable: {}", std::strerror(errno));
}

}  // namespace tolvar::app::program
