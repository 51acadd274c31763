#include "providers/anthropic/anthropic_models.h"

#include <string>

#include "base/json/members.h"

namespace tolvar::providers::anthropic {

std::optional<records::ModelInfo> anthropic_model_row(const json::Value& row) {
  const std::string* id = json::string_member(row, "id");
  if (id == nullptr) return std::nullopt;
  records::ModelInfo model;
  model.id = *id;
  if (const std::string* name = json::string_member(row, "display_name")) model.name = *name;
  model.tools = true;
  const json::Value* capabilities = json::find_member(row, "capabilities");
  const json::Value* image_input =
      capabilities != nullptr ? json::find_member(*capabilities, "image_input") : nullptr;
  if (image_input != nullptr && image_input->is_boolean()) {
    model.vision = image_input->get<bool>();
  } else if (image_input != nullptr) {
    const json::Value* supported = json::find_member(*image_input, "supported");
    if (supported != nullptr && supported->is_boolean()) model.vision = supported->get<bool>();
  }
  return model;
}

}  // namespace tolvar::providers::anthropic
