/*
 * Turns provider ids into text and back; parsing compares with the same provider_id_text, so both
 * directions share one spelling.
 */
#include "providers/provider_names.h"

namespace tolvar::providers {

std::string_view display_provider_id(records::ProviderId id) {
  return records::provider_id_text(id);
}

std::optional<records::ProviderId> parse_provider_id(std::string_view text) {
  for (records::ProviderId id : records::kAllProviders)
    if (records::provider_id_text(id) == text) return id;
  return std::nullopt;
}

}  // namespace tolvar::providers
