#include "storage/reply_json.h"

#include <utility>

#include "base/try.h"
#include "storage/canonical_message.h"
#include "storage/stored_json.h"

namespace tolvar::storage {

std::expected<std::optional<records::Message>, StorageError> reply_form(std::string_view stored) {
  if (is_canonical_message_json(stored)) return std::nullopt;
  auto message = read_message(stored);
  if (!message) return std::unexpected(StorageError::json(message.error().text()));
  return std::optional<records::Message>(std::move(*message));
}

std::expected<void, StorageError> append_reply_json(std::string& out, std::string_view stored,
                                                    PictureData pictures) {
  // A text without an image part has no picture to leave out (a canonical one writes each part's tag
  // so; another form is read and written again anyway).
  if (pictures == PictureData::LeftOut && stored.find(R"("image")") != std::string_view::npos) {
    auto message = read_message(stored);
    if (!message) return std::unexpected(StorageError::json(message.error().text()));
    leave_out_picture_data(message->parts);
    out.append(message_json(*message));
    return {};
  }
  const std::optional<records::Message> rewritten = TRY(reply_form(stored));
  if (rewritten)
    out.append(message_json(*rewritten));
  else
    out.append(stored);
  return {};
}

}  // namespace tolvar::storage
