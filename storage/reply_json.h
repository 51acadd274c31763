#pragma once
// A stored message text in the form the replies hand it out: message_json's. A canonical text already
// is that form and is copied as it is; any other is read and written again.

#include <expected>
#include <string>
#include <string_view>

#include "storage/storage_error.h"

namespace tolvar::storage {

/// Appends the reply form of the stored text `stored` to `out`; a text that does not read back fails
/// with a Json error and leaves `out` as it was.
[[nodiscard]] std::expected<void, StorageError> append_reply_json(std::string& out, std::string_view stored);

}  // namespace tolvar::storage
