#pragma once
// Pages of a chat's history without their pictures' data: a chat of screenshots holds megabytes of them
// in a few messages, most of which the reader never looks at. A page that leaves them out is small and
// quick whatever the chat; the reader's page asks for a message whole when it comes to its picture.

#include <vector>

#include "records/message.h"

namespace tolvar::storage {

/// Whether a page of history holds its pictures' data.
enum class PictureData { Included, LeftOut };

/// Empties the `data_b64` of every image part of `parts`, those of tool results included; the rest of
/// each part stays as it is.
void leave_out_picture_data(std::vector<records::Part>& parts);

}  // namespace tolvar::storage
