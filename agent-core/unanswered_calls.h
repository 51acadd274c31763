#pragma once
// Tool calls of a stored conversation that never got their result. A run stores the assistant message
// with its calls before it runs them and the tool message with their results after: a program killed in
// between, or a result that could not be stored, leaves calls without results, and every wire format
// refuses a conversation like that for good (a call must be answered in the very next turn). Each such
// call is answered by an error result that says what is known of it: the process that ran the call and
// failed to store its result knows the result (and whether the call ran); a later process knows nothing,
// so the call may have run.
//
//   for (const CallsAnswer& answer : answers_to_unanswered_calls(history, new_id, known))
//     store.insert_messages_after(session, answer.after_id, std::span(&answer.message, 1));
//
// Calls that a live run of the session is running have no result yet either; they are neither answered
// nor sent: a launch leaves the live runs out of its run's conversation (app/session_messages.h), and
// the run that made them stores their results right after them.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "records/message.h"
#include "records/part.h"

namespace tolvar::agent_core {

/// The text of the error result given to a call without a result of which nothing is known: the
/// program may have stopped before the call, while it ran or after it.
inline constexpr std::string_view kUnansweredCallText =
    "result unknown: no result of this call was saved (the program stopped, or could not save it), so "
    "whether it ran is not known; it may have done all or part of its work. Check before repeating it.";

/// The text of the error result given to a call that ran and whose result could not be stored, filled
/// with the storage error's text.
inline constexpr std::string_view kLostResultText =
    "result lost: this call ran, but its result could not be saved ({}). Check what it did before "
    "repeating it.";

/// What the running process knows of calls whose results it could not store: by the id of the assistant
/// message that made the calls, the result to give each, in call order.
using KnownAnswers = std::map<std::string, std::vector<records::part::ToolResult>, std::less<>>;

/// A tool message that answers calls of one assistant message, and the message it goes right after:
/// the assistant message itself, or the last of the tool messages that follow it.
struct CallsAnswer {
  std::string after_id{};
  records::Message message{};
  bool operator==(const CallsAnswer&) const = default;
};

/// The error result for `call_id` of tool `name` that says `text`.
[[nodiscard]] records::part::ToolResult error_answer(std::string call_id, std::string name, std::string text);

/// For every assistant message of `conversation` whose tool calls are not all answered by the tool
/// messages right after it (those before the next message of another role), one tool message holding,
/// in call order, a result for each call without one, with an id from `new_id`: the first unused result
/// of `known` for that message with the call's id, otherwise an error result with kUnansweredCallText.
/// Results answer calls by call id, one result per call, so a call id used twice needs two results.
/// Oldest first; empty when every call has its result.
[[nodiscard]] std::vector<CallsAnswer> answers_to_unanswered_calls(
    const std::vector<records::Message>& conversation, const std::function<std::string()>& new_id,
    const KnownAnswers& known = {});

/// `conversation` without the tool results that answer no call: a result must answer a call of the
/// assistant message before its tool messages that no earlier result there answers. A tool message left
/// without results goes altogether. Chats stored while runs of one session could not go on at once may
/// hold such results (a result stored after a later message, its call answered meanwhile), which every
/// service refuses.
[[nodiscard]] std::vector<records::Message> without_stray_results(std::vector<records::Message> conversation);

}  // namespace tolvar::agent_core
