/*
 * Sifts model list entries by the generation methods they name, letting unclear ones through.
 */
#include "providers/gemini_model_filter.h"

#include <algorithm>

namespace tolvar::providers {

bool keep_gemini_model(const json::Value& model) {
  if (!model.is_object()) return true;
  auto methods = model.find("supportedGenerationMethods");
  if (methods == model.end() || !methods->is_array()) return true;
  return std::ranges::any_of(*methods, [](const json::Value& method) {
    // The type is checked first, so a number among the methods is passed over.
    return method.is_string() && method.get_ref<const std::string&>() == "generateContent";
  });
}

}  // namespace tolvar::providers
