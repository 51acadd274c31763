/*
 * Turns a failed wait for a job into error text.
 */
#include "app/blocking_job.h"

#include <fmt/format.h>

namespace tolvar::app {

// Not inline, so the header needs no fmt.
std::string job_failure_text(base::runtime::WaitError error) {
  return fmt::format("job did not complete: {}", base::runtime::describe(error));
}

}  // namespace tolvar::app
