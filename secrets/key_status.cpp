#include "secrets/key_status.h"

#include "base/text/char_boundary.h"
#include "base/try.h"

namespace tolvar::secrets {

namespace {
// Shorter keys would show too much of themselves in four characters.
constexpr std::size_t kShortestKeyWithLast4 = 8;
constexpr std::size_t kShownCharacters = 4;
}  // namespace

std::expected<records::KeyPresence, SecretStoreError> key_status_of(SecretBackend& backend,
                                                                    std::string_view name) {
  const std::optional<SecretString> stored = TRY(backend.get(name));
  if (!stored || stored->empty()) return records::KeyPresence{};
  records::KeyPresence presence{.present = true};
  if (base::text::count_scalars(stored->view()) >= kShortestKeyWithLast4)
    presence.last4 = std::string(base::text::last_scalars(stored->view(), kShownCharacters));
  return presence;
}

}  // namespace tolvar::secrets
