#pragma once
// Tool calls of a stored conversation that never got their result. A run stores the assistant message
// with its calls before it runs them and the tool message with their results after: a program killed in
// between (or a result that could not be stored) leaves calls without results, and every wire format
// refuses a conversation like that for good (a call must be answered in the very next turn). Each such
// call is answered by an error result that tells the model the call did not run to its end.
//
//   for (const CallsAnswer& answer : answers_to_unanswered_calls(history, new_id))
//     store.insert_messages_after(session, answer.after_id, std::span(&answer.message, 1));

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "records/message.h"

namespace tolvar::agent_core {

/// The text of the error result given to a call that has no result of its own.
inline constexpr std::string_view kUnansweredCallText =
    "not run: the program stopped before this call finished (if it had started, it may have done part "
    "of its work)";

/// A tool message that answers calls of one assistant message, and the message it goes right after:
/// the assistant message itself, or the last of the tool messages that follow it.
struct CallsAnswer {
  std::string after_id{};
  records::Message message{};
  bool operator==(const CallsAnswer&) const = default;
};

/// For every assistant message of `conversation` whose tool calls are not all answered by the tool
/// messages right after it (those before the next message of another role), one tool message holding,
/// in call order, an error result with kUnansweredCallText for each call without a result, with an id
/// from `new_id`. Results answer calls by call id, one result per call, so a call id used twice needs
/// two results. Oldest first; empty when every call has its result.
[[nodiscard]] std::vector<CallsAnswer> answers_to_unanswered_calls(
    const std::vector<records::Message>& conversation, const std::function<std::string()>& new_id);

}  // namespace tolvar::agent_core
