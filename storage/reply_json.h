#pragma once
// A stored message text in the form the replies hand it out: message_json's. A canonical text already
// is that form and is copied as it is; any other is read and written again.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "records/message.h"
#include "storage/picture_data.h"
#include "storage/storage_error.h"

namespace tolvar::storage {

/// The stored text checked: none when it already is the reply form and goes out as it is, else the
/// message it reads as, to be written anew; a Json error when it does not read back.
[[nodiscard]] std::expected<std::optional<records::Message>, StorageError> reply_form(
    std::string_view stored);

/// Appends the reply form of the stored text `stored` to `out`, with its pictures' data or without
/// (leave_out_picture_data); a text that does not read back fails with a Json error and leaves `out` as
/// it was.
[[nodiscard]] std::expected<void, StorageError> append_reply_json(
    std::string& out, std::string_view stored, PictureData pictures = PictureData::Included);

}  // namespace tolvar::storage
