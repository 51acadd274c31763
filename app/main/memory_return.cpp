#include "app/main/memory_return.h"

#include <malloc.h>

#include <functional>
#include <stop_token>
#include <system_error>

#include "base/log.h"
#include "base/runtime/sleep.h"

namespace tolvar::app::program {

namespace {

void trim_allocator() {
  (void)::malloc_trim(0);
}

void trim_every(std::stop_token stop, base::runtime::MonotonicClock& clock, std::chrono::nanoseconds period,
                void (*trim)()) {
  // The sleep ends at once when the stop is asked for.
  while (base::runtime::sleep_for(clock, period, stop))
    trim();
}

}  // namespace

PeriodicTrim::PeriodicTrim(base::runtime::MonotonicClock& clock, std::chrono::nanoseconds period,
                           void (*trim)()) {
  // glibc sets its allocator up at the first call into it, which two threads must not make at once;
  // under a sanitizer, whose allocator replaces glibc's, that first call may be a trim. Made here,
  // before the thread.
  if (trim == nullptr) trim_allocator();
  try {
    m_thread = std::jthread(trim_every, std::ref(clock), period, trim != nullptr ? trim : &trim_allocator);
  } catch (const std::system_error& error) {
    base::logger("app")->warn("the allocator's free memory is not given back now and then: {}", error.what());
  }
}

PeriodicTrim::~PeriodicTrim() = default;

}  // namespace tolvar::app::program
