/*
 * Turns a SecretStoreError into the user's text: the kind picks the prefix, the message follows
 * unchanged.
 */
#include "secrets/secret_store_error.h"

#include <fmt/format.h>

namespace tolvar::secrets {

std::string render_secret_error(const SecretStoreError& error) {
  switch (error.kind) {
    case SecretStoreError::Kind::Unavailable:
    case SecretStoreError::Kind::Locked:
      return fmt::format("secret backend unavailable: {}", error.message);
    // Leaves the switch so that the function ends in a return.
    case SecretStoreError::Kind::Backend:
      break;
  }
  return fmt::format("secret backend error: {}", error.message);
}

}  // namespace tolvar::secrets
