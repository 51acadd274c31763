/*
 * Builds the storage name from provider_id_text, so changing that text orphans saved keys.
 */
#include "secrets/secret_backend.h"

#include <fmt/format.h>

namespace tolvar::secrets {

std::string provider_key_name(records::ProviderId provider) {
  return fmt::format("provider:{}", records::provider_id_text(provider));
}

}  // namespace tolvar::secrets
