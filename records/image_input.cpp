/*
 * Reads the image list from the arguments of send_message and holds the single instantiation of
 * the ImageInput codec.
 */
#include "records/image_input.h"

#include "base/json/json.h"

namespace tolvar::records {

std::expected<std::vector<ImageInput>, std::string> read_images_arg(const json::Value& args) {
  return json::read_arg<std::vector<ImageInput>>(args, "images", "send_message");
}

}  // namespace tolvar::records

namespace tolvar::base::json {
// The header declares this instantiation extern, so code that uses the codec links against this
// one.
template struct RecordCodec<records::ImageInput>;
}  // namespace tolvar::base::json
