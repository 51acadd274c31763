/*
 * Builds the NoCapableModel debug text; the doubled braces in the format string print as single
 * ones.
 */
#include "records/fallback_error_text.h"

#include <fmt/format.h>

#include "base/text/debug_quote.h"

namespace tolvar::records {

std::string no_capable_model_debug(std::string_view requirements) {
  return fmt::format("NoCapableModel {{ requirements: {} }}", base::text::debug_quoted(requirements));
}

}  // namespace tolvar::records
