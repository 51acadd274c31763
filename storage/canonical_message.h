#pragma once
// The canonical text of a message: exactly what message_json writes. A stored text that is canonical
// reads back (read_message) and writes again (message_json) to the same bytes, so a session's history
// can be handed on as stored without decoding a single message; every other text is decoded and written
// again (or fails, as reading it does).

#include <string_view>

namespace tolvar::storage {

/// Whether `text` is a message exactly as message_json writes it: the members in their order with the
/// empty optional ones left out, every string escaped only where it must be (valid UTF-8 otherwise),
/// integers in plain digits, doubles in their shortest form, the keys of every free value (tool
/// arguments, provider metadata) in ascending byte order and unique, nothing nested deeper than a
/// stored text may be. False for everything else: a readable message in another form (keys in another
/// order, optional members written as null, other escapes or number forms, white space) as much as
/// an unreadable text.
[[nodiscard]] bool is_canonical_message_json(std::string_view text);

}  // namespace tolvar::storage
