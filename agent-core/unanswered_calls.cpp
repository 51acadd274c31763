/*
 * Mends conversations in two directions: one function makes answers for calls without a result,
 * the other drops results without a call. Both match by call id, keep a count per id and spend it
 * one at a time through take. Both look only at the run of tool messages between an assistant
 * message and the next message of another role. The first returns the messages to insert and
 * leaves the conversation as it is; the second returns the trimmed conversation.
 */
#include "agent-core/unanswered_calls.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <variant>

#include "records/tool_call.h"

namespace tolvar::agent_core {

namespace {

// Counts results per call id: each answers one call.
using ResultCounts = std::map<std::string, std::size_t, std::less<>>;

// Takes the first result of `results` for `call_id` that is not used yet.
bool take(ResultCounts& results, std::string_view call_id) {
  // An id whose count has dropped to 0 stays in the map and is treated like an unknown one.
  auto found = results.find(call_id);
  if (found == results.end() || found->second == 0) return false;
  --found->second;
  return true;
}

}  // namespace

records::part::ToolResult error_answer(std::string call_id, std::string name, std::string text) {
  return records::part::ToolResult{.call_id = std::move(call_id),
                                   .name = std::move(name),
                                   .parts = {records::part::Text{std::move(text)}},
                                   .is_error = true};
}

std::vector<CallsAnswer> answers_to_unanswered_calls(const std::vector<records::Message>& conversation,
                                                     const std::function<std::string()>& new_id,
                                                     const KnownAnswers& known) {
  std::vector<CallsAnswer> answers;
  for (std::size_t i = 0; i < conversation.size(); ++i) {
    const records::Message& asking = conversation[i];
    if (asking.role != records::Role::Assistant) continue;

    // The results of the tool messages right after the call.
    ResultCounts results;
    std::size_t last = i;
    // When the loop ends, last is the final tool message of the group, or the assistant message
    // itself if none follows. The new message is placed after it.
    while (last + 1 < conversation.size() && conversation[last + 1].role == records::Role::Tool) {
      ++last;
      for (const records::Part& part : conversation[last].parts)
        if (const auto* result = std::get_if<records::part::ToolResult>(&part)) ++results[result->call_id];
    }
    // What this process knows of the message's calls; each result answers one call.
    std::vector<records::part::ToolResult> known_results;
    // A copy, because results are moved out and erased as they are used, while the caller's map is
    // const.
    if (const auto found = known.find(asking.id); found != known.end()) known_results = found->second;

    std::vector<records::Part> missing;
    for (const records::Part& part : asking.parts) {
      const auto* call = std::get_if<records::ToolCall>(&part);
      // With two calls of id "a" and one stored result, the first call takes it and the second
      // counts as missing.
      if (call == nullptr || take(results, call->id)) continue;
      auto known_result = std::ranges::find(known_results, call->id, &records::part::ToolResult::call_id);
      if (known_result == known_results.end()) {
        missing.emplace_back(error_answer(call->id, call->name, std::string(kUnansweredCallText)));
        continue;
      }
      missing.emplace_back(std::move(*known_result));
      // Erased after its use, so a second call with the same id gets the next known result or the
      // error text.
      known_results.erase(known_result);
    }
    if (missing.empty()) continue;
    records::Message message;
    message.id = new_id();
    message.role = records::Role::Tool;
    message.parts = std::move(missing);
    answers.push_back(CallsAnswer{.after_id = conversation[last].id, .message = std::move(message)});
  }
  return answers;
}

std::vector<records::Message> without_stray_results(std::vector<records::Message> conversation) {
  // The calls of the latest assistant message that no result has answered yet.
  ResultCounts unanswered;
  std::erase_if(conversation, [&](records::Message& message) {
    if (message.role != records::Role::Tool) {
      // Any message that isn't a tool message closes the group: calls still open are forgotten,
      // and a result that comes later answers nothing.
      unanswered.clear();
      if (message.role == records::Role::Assistant)
        for (const records::Part& part : message.parts)
          if (const auto* call = std::get_if<records::ToolCall>(&part)) ++unanswered[call->id];
      return false;
    }
    std::erase_if(message.parts, [&](const records::Part& part) {
      const auto* result = std::get_if<records::part::ToolResult>(&part);
      // Parts that aren't results are dropped from tool messages too. A second result for a call
      // that was made once finds its count at 0 and goes as well.
      return result == nullptr || !take(unanswered, result->call_id);
    });
    return message.parts.empty();
  });
  return conversation;
}

}  // namespace tolvar::agent_core
