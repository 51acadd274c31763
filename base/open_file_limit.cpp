#include "base/open_file_limit.h"

#include <cerrno>

namespace tolvar::base {
namespace {

// Written once at start, before other threads run; read afterwards only.
std::optional<rlimit> g_started_limit;

}  // namespace

std::expected<void, int> raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno);
  if (limit.rlim_cur >= limit.rlim_max) return {};
  const rlimit before = limit;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno);
  g_started_limit = before;
  return {};
}

std::optional<rlimit> started_open_file_limit() {
  return g_started_limit;
}

}  // namespace tolvar::base
