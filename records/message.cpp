/*
 * Builds messages under a fresh random id, moving the given parts in, and holds the one
 * instantiation of the Role and Message codecs.
 */
#include "records/message.h"

#include <utility>

#include "base/uuid/uuid.h"

namespace tolvar::records {

Message new_message(Role role, std::vector<Part> parts) {
  Message message;
  message.id = base::uuid::new_v4_text();
  message.role = role;
  message.parts = std::move(parts);
  return message;
}

}  // namespace tolvar::records

namespace tolvar::base::json {
template struct EnumCodec<records::Role>;
template struct RecordCodec<records::Message>;
}  // namespace tolvar::base::json
