#pragma once
// Values that the runs and commands of the application share, each with the lock that guards it: a
// mutex (fallback state, session grants) or a reader-writer lock (approval policy). Holders take the
// lock for one copy or one short operation and never while they wait for anything else.

#include <mutex>
#include <shared_mutex>

namespace tolvar::agent_core {

/// A value guarded by a mutex.
template <typename T>
struct MutexGuarded {
  mutable std::mutex mutex;
  T value{};
};

/// A value guarded by a reader-writer lock.
template <typename T>
struct RwGuarded {
  mutable std::shared_mutex mutex;
  T value{};
};

}  // namespace tolvar::agent_core
