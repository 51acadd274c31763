#include "base/runtime/cancel.h"

#include <utility>

namespace tolvar::base::runtime {

namespace {

// Holds its own copy of the child's source: a parent may run the callback while the owning
// LinkedStopSource is being moved, and the copy shares the stop state whatever happens to the owner.
struct Forward {
  std::stop_source child;
  void operator()() noexcept { child.request_stop(); }
};

}  // namespace

struct LinkedStopSource::Links {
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
