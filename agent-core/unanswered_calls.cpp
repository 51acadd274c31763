#include "agent-core/unanswered_calls.h"

#include <cstddef>
#include <map>
#include <utility>
#include <variant>

#include "records/part.h"
#include "records/tool_call.h"

namespace tolvar::agent_core {

std::vector<CallsAnswer> answers_to_unanswered_calls(const std::vector<records::Message>& conversation,
                                                     const std::function<std::string()>& new_id) {
  std::vector<CallsAnswer> answers;
  for (std::size_t i = 0; i < conversation.size(); ++i) {
    const records::Message& asking = conversation[i];
    if (asking.role != records::Role::Assistant) continue;

    // The results of the tool messages right after the call, counted per call id.
    std::map<std::string, std::size_t, std::less<>> results;
    std::size_t last = i;
    while (last + 1 < conversation.size() && conversation[last + 1].role == records::Role::Tool) {
      ++last;
      for (const records::Part& part : conversation[last].parts)
        if (const auto* result = std::get_if<records::part::ToolResult>(&part)) ++results[result->call_id];
    }

    std::vector<records::Part> missing;
    for (const records::Part& part : asking.parts) {
      const auto* call = std::get_if<records::ToolCall>(&part);
      if (call == nullptr) continue;
      if (auto found = results.find(call->id); found != results.end() && found->second > 0) {
        --found->second;
        continue;
      }
      missing.emplace_back(
          records::part::ToolResult{.call_id = call->id,
                                    .name = call->name,
                                    .parts = {records::part::Text{std::string(kUnansweredCallText)}},
                                    .is_error = true});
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

}  // namespace tolvar::agent_core
