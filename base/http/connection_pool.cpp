#include "base/http/connection_pool.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace tolvar::base::http::detail {
namespace {

struct Parked {
  ConnectionKey key;
  CURLM* multi;
  runtime::MonoTime since;
};

struct Pool {
  std::mutex mutex;
  // Oldest first.
  std::vector<Parked> parked;
};

Pool& pool() {
  // Never destroyed: transfers on other threads may still park handles while the process exits.
  static Pool* const instance = new Pool();
  return *instance;
}

}  // namespace

CURLM* take_multi(const ConnectionKey& key, runtime::MonoTime now) {
  std::vector<CURLM*> stale;
  CURLM* taken = nullptr;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    auto old = std::stable_partition(p.parked.begin(), p.parked.end(),
                                     [&](const Parked& entry) { return now - entry.since > kParkedFor; });
    for (auto it = p.parked.begin(); it != old; ++it)
      stale.push_back(it->multi);
    p.parked.erase(p.parked.begin(), old);
    // The most recently parked: its connection is the least likely to have been closed by the server.
    auto found = std::find_if(p.parked.rbegin(), p.parked.rend(),
                              [&](const Parked& entry) { return entry.key == key; });
    if (found != p.parked.rend()) {
      taken = found->multi;
      p.parked.erase(std::next(found).base());
    }
  }
  // Closing a connection may write to its socket (a TLS close notice): not under the lock.
  for (CURLM* multi : stale)
    curl_multi_cleanup(multi);
  return taken ? taken : curl_multi_init();
}

void park_multi(const ConnectionKey& key, CURLM* multi, runtime::MonoTime now) {
  CURLM* closed = nullptr;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    const auto same = std::count_if(p.parked.begin(), p.parked.end(),
                                    [&](const Parked& entry) { return entry.key == key; });
    if (static_cast<std::size_t>(same) >= kParkedPerOrigin) {
      closed = multi;
    } else {
      if (p.parked.size() >= kParkedInAll) {
        closed = p.parked.front().multi;
        p.parked.erase(p.parked.begin());
      }
      p.parked.push_back(Parked{key, multi, now});
    }
  }
  if (closed != nullptr) curl_multi_cleanup(closed);
}

std::size_t parked_multis() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.parked.size();
}

}  // namespace tolvar::base::http::detail
