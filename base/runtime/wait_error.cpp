/*
 * Turns the kinds of failed wait into text, for direct use and for streams.
 */
#include "base/runtime/wait_error.h"

#include <ostream>

namespace tolvar::base::runtime {

std::string_view describe(WaitError error) {
  switch (error) {
    case WaitError::Cancelled:
      return "cancelled";
    case WaitError::Closed:
      return "closed";
    case WaitError::TimedOut:
      return "timed out";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, WaitError error) {
  return out << describe(error);
}

}  // namespace tolvar::base::runtime
