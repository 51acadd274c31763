/*
 * Walks the parts in place and calls itself on the parts of a tool result, so nested pictures are
 * emptied at whatever depth they sit.
 */
#include "storage/picture_data.h"

#include <variant>

namespace tolvar::storage {

void leave_out_picture_data(std::vector<records::Part>& parts) {
  for (records::Part& part : parts) {
    if (auto* image = std::get_if<records::part::Image>(&part))
      image->data_b64.clear();
    else if (auto* result = std::get_if<records::part::ToolResult>(&part))
      leave_out_picture_data(result->parts);
  }
}

}  // namespace tolvar::storage
