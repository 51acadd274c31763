#include "app/main/process_hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/log.h"

namespace tolvar::app::program {

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    base::logger("app")->warn("the open-file limit stays at {}: {}", static_cast<std::uint64_t>(before),
                              std::strerror(errno));
}

void make_undumpable() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    base::logger("app")->warn("the process stays dumpable: {}", std::strerror(errno));
}

}  // namespace tolvar::app::program
