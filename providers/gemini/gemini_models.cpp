/*
 * Judges and translates single elements of the model list, without any state between calls. The
 * filter accepts whatever does not clearly rule itself out, even shapes the mapper then refuses,
 * so a caller needs both.
 */
#include "providers/gemini/gemini_models.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "base/json/members.h"

namespace tolvar::providers::gemini {

bool keep_gemini_model(const json::Value& model) {
  if (!model.is_object()) return true;
  auto methods = model.find("supportedGenerationMethods");
  if (methods == model.end() || !methods->is_array()) return true;
  // The comparison is exact, so "GenerateContent" does not count.
  return std::ranges::any_of(*methods, [](const json::Value& method) {
    return method.is_string() && method.get_ref<const std::string&>() == "generateContent";
  });
}

std::optional<records::ModelInfo> map_gemini_model(const json::Value& model) {
  const std::string* name = json::string_member(model, "name");
  if (name == nullptr) return std::nullopt;
  std::string_view id = *name;
  // A loop, since the prefix can be repeated: "models/models/gemini-y" becomes "gemini-y". A name
  // of just "models/" ends as an empty id.
  while (id.starts_with("models/"))
    id.remove_prefix(std::string_view("models/").size());
  records::ModelInfo info;
  info.id = std::string(id);
  if (const std::string* display = json::string_member(model, "displayName")) info.name = *display;
  info.context_length = json::count_value(json::find_member(model, "inputTokenLimit"));
  info.max_output = json::count_value(json::find_member(model, "outputTokenLimit"));
  return info;
}

}  // namespace tolvar::providers::gemini
