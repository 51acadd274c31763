/*
 * Finds a provider by its name or from a command's JSON arguments. The name lookup walks
 * kAllProviders, so a provider left out of that array is never found; the argument reader goes
 * through the JSON layer instead.
 */
#include "records/provider_id.h"

#include "base/json/json.h"

namespace tolvar::records {

std::optional<ProviderId> parse_provider_id(std::string_view text) {
  for (ProviderId id : kAllProviders)
    if (provider_id_text(id) == text) return id;
  return std::nullopt;
}

std::expected<ProviderId, std::string> read_provider_id_arg(const json::Value& args,
                                                            std::string_view command) {
  return json::read_arg<ProviderId>(args, "provider", command);
}

}  // namespace tolvar::records

namespace tolvar::base::json {
template struct EnumCodec<records::ProviderId>;
}  // namespace tolvar::base::json
