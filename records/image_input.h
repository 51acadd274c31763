#pragma once
// ImageInput: an image the user attaches to a new message (the `images` argument of send_message).

#include <expected>
#include <string>
#include <vector>

#include "base/json/describe.h"
#include "base/json/value.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

struct ImageInput {
  /// The media type as the front end gave it.
  std::string mime{};
  /// The image bytes in Base64.
  std::string data_b64{};

  bool operator==(const ImageInput&) const = default;
};

constexpr auto json_record(json::Tag<ImageInput>) {
  using R = ImageInput;
  return json::record<R>("struct ImageInput", json::required("mime", &R::mime),
                         json::required("data_b64", &R::data_b64));
}

/// Reads the argument `images` of send_message: a list (possibly empty) of objects with `mime` and
/// `data_b64` or of two-element arrays. A missing key or an unreadable value fails with the command
/// layer's text, "invalid args `images` for command `send_message`: {}".
[[nodiscard]] std::expected<std::vector<ImageInput>, std::string> read_images_arg(const json::Value& args);

}  // namespace tolvar::records

// The codecs are instantiated once, in records/image_input.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<records::ImageInput>;
}  // namespace tolvar::base::json
