#include "base/runtime/cancel.h"

#include <utility>

namespace tolvar::base::runtime {

struct LinkedStopSource::Links {
  // Holds its own copy of the child's source: a parent may run the callback while the owning
  // LinkedStopSource is being moved, and the copy shares the stop state whatever happens to the owner.
  // A member of Links rather than of an unnamed namespace: Links has external linkage, and a field of
  // an internal type would tie it to this one translation unit.
  struct Forward {
    std::stop_source child;
    void operator()() noexcept { child.request_stop(); }
  };

  Links(std::stop_token a, std::stop_token b, const std::stop_source& child)
      : from_a(std::move(a), Forward{child}), from_b(std::move(b), Forward{child}) {}

  std::stop_callback<Forward> from_a;
  std::stop_callback<Forward> from_b;
};

LinkedStopSource::LinkedStopSource(std::stop_token a, std::stop_token b)
    : m_links(std::make_unique<Links>(std::move(a), std::move(b), m_source)) {}

LinkedStopSource::~LinkedStopSource() = default;
LinkedStopSource::LinkedStopSource(LinkedStopSource&&) noexcept = default;
LinkedStopSource& LinkedStopSource::operator=(LinkedStopSource&&) noexcept = default;

}  // namespace tolvar::base::runtime
