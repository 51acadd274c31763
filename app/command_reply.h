#pragma once
// The answer of one command call and the handle it is given to, shared by the command layer and the
// count of its long commands.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tolvar::app {

/// The answer of a call: the result's JSON text (null for commands without a result), or the error
/// text, which the bridge sends as a JSON string.
using CommandReply = std::expected<std::string, std::string>;
/// Receives the answer of one call, exactly once, on the calling thread or on a task's thread.
using ReplyHandle = std::move_only_function<void(CommandReply)>;

/// Where a long result goes in pieces as it is made, for a caller that can take it so (the bridge): a
/// long chat's history is then never held whole, only the pieces the page has not read yet, up to a
/// bound. Once a piece has gone here, the call's answer
/// is the pieces and their end; what the reply handle receives after that is ignored.
class ReplyPieces {
 public:
  virtual ~ReplyPieces() = default;
  /// The next bytes of the result's JSON text; false once nobody takes them any more. Waits while the
  /// pieces not yet read make the bound, until the reader takes some, goes, or the token the pieces were
  /// opened with stops.
  virtual bool write(std::string piece) = 0;
  /// The result is whole.
  virtual void finish() = 0;
  /// The result cannot be made whole; the caller must not take the pieces for it.
  virtual void fail(std::string_view error_text) = 0;
};

}  // namespace tolvar::app
