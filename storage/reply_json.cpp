#include "storage/reply_json.h"

#include "storage/canonical_message.h"
#include "storage/stored_json.h"

namespace tolvar::storage {

std::expected<void, StorageError> append_reply_json(std::string& out, std::string_view stored) {
  if (is_canonical_message_json(stored)) {
    out.append(stored);
    return {};
  }
  auto message = read_message(stored);
  if (!message) return std::unexpected(StorageError::json(message.error().text()));
  out.append(message_json(*message));
  return {};
}

}  // namespace tolvar::storage
