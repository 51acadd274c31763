/*
 * Holds a JSON request body to the turn rules of three chat services and builds the matching HTTP
 * 400 reply for the first breach found. Each public check parses the body, walks its turns in
 * order and returns at the first broken rule, so the order of the tests decides which message a
 * body with several faults gets. No reply means the body passed. Members that are absent or of
 * another type read as "" or an empty array, so an object without any turns passes. The first two
 * checks match calls and answers by id, the third by number alone.
 */
#include "testing/strict_conversations.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/json/members.h"
#include "testing/anthropic_wire.h"
#include "testing/gemini_wire.h"
#include "testing/openai_wire.h"

namespace tolvar::testing {
namespace {

namespace json = base::json;

// The member `key` of `value` when it is a string, else "".
std::string text_of(const json::Value& value, std::string_view key) {
  const std::string* found = json::string_member(value, key);
  return found != nullptr ? *found : std::string();
}

// The member `key` of `value` when it is an array, else an empty one.
const json::Value& array_of(const json::Value& value, std::string_view key) {
  // Static so that the returned reference outlives the call. When the member is found, the
  // reference points into `value` instead, which must then outlive its use.
  static const json::Value empty = json::Value::array();
  const json::Value* found = json::find_member(value, key);
  return found != nullptr && found->is_array() ? *found : empty;
}

// The ids in `wanted` that `given` does not hold, each id counted as often as it occurs.
std::vector<std::string> missing_ids(const std::vector<std::string>& wanted,
                                     const std::vector<std::string>& given) {
  // Each given id is used up by one match, so duplicates count: wanted {a, a, b} against given {a}
  // leaves {a, b}, in the order of `wanted`.
  std::map<std::string, std::size_t> left;
  for (const std::string& id : given)
    ++left[id];
  std::vector<std::string> missing;
  for (const std::string& id : wanted) {
    // An id that was never given is inserted here with a count of 0 and so lands among the
    // missing.
    if (left[id] > 0)
      --left[id];
    else
      missing.push_back(id);
  }
  return missing;
}

// Valid JSON that is not an object, such as a bare array, gives nothing too, so callers refuse it
// just like a syntax error.
std::optional<json::Value> parsed(std::string_view body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// --- OpenAI-compatible chat completions --------------------------------------------------------

std::optional<Reply> openai_refused(std::string message) {
  return openai_error_reply(400, message);
}

}  // namespace

// Looks both ways: each tool message is checked backwards against the calls it may answer, and
// each assistant message with calls is checked forwards for its answers.
std::optional<Reply> openai_refusal(std::string_view body) {
  std::optional<json::Value> request = parsed(body);
  if (!request) return openai_refused("We could not parse the JSON body of your request.");
  const json::Value& messages = array_of(*request, "messages");
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string role = text_of(messages[i], "role");
    if (role == "tool") {
      // The calls this tool message may answer: those of the assistant message before the run of tool
      // messages it belongs to.
      std::size_t asking = i;
      // With an assistant message at 1 and tool messages at 2 and 3, index 3 steps back to 2, and
      // the message before that holds the calls. A run that opens the conversation stops at 0,
      // leaves `calls` empty and is refused.
      while (asking > 0 && text_of(messages[asking - 1], "role") == "tool")
        --asking;
      std::vector<std::string> calls;
      if (asking > 0 && text_of(messages[asking - 1], "role") == "assistant")
        for (const json::Value& call : array_of(messages[asking - 1], "tool_calls"))
          calls.push_back(text_of(call, "id"));
      // Each tool message is compared with the full list of calls, so a second answer to the same
      // id passes here.
      if (!missing_ids({text_of(messages[i], "tool_call_id")}, calls).empty())
        return openai_refused(
            "Invalid parameter: messages with role 'tool' must be a response to a preceeding message with "
            "'tool_calls'.");
    }
    if (role != "assistant" || array_of(messages[i], "tool_calls").empty()) continue;
    std::vector<std::string> calls;
    for (const json::Value& call : array_of(messages[i], "tool_calls"))
      calls.push_back(text_of(call, "id"));
    std::vector<std::string> answered;
    // The run ends at the first message of another role. For calls {a, b} followed by tool a,
    // user, tool b, only a counts as answered and b is reported.
    for (std::size_t next = i + 1; next < messages.size() && text_of(messages[next], "role") == "tool";
         ++next)
      answered.push_back(text_of(messages[next], "tool_call_id"));
    if (std::vector<std::string> missing = missing_ids(calls, answered); !missing.empty())
      return openai_refused(fmt::format(
          "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
          "'tool_call_id'. The following tool_call_ids did not have response messages: {}",
          fmt::join(missing, ", ")));
  }
  return std::nullopt;
}

// --- Anthropic Messages --------------------------------------------------------------------------

namespace {

std::optional<Reply> anthropic_refused(std::string message) {
  return anthropic_error_reply(400, "invalid_request_error", message);
}

// The ids of the blocks of `type` in a turn's content, and the member that names them.
std::vector<std::string> block_ids(const json::Value& turn, std::string_view type, std::string_view member) {
  // A block of the right type without the member still adds "", so it takes part in the matching.
  std::vector<std::string> ids;
  for (const json::Value& block : array_of(turn, "content"))
    if (text_of(block, "type") == type) ids.push_back(text_of(block, member));
  return ids;
}

}  // namespace

// Pairs neighbouring turns from both sides: an assistant turn looks ahead for the results of its
// tool uses, and any other turn looks back for the uses behind its results.
std::optional<Reply> anthropic_refusal(std::string_view body) {
  std::optional<json::Value> request = parsed(body);
  if (!request) return anthropic_refused("There was an issue with the formatting of your request.");
  const json::Value& turns = array_of(*request, "messages");
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const std::string role = text_of(turns[i], "role");
    if (i == 0 && role != "user")
      return anthropic_refused("messages: first message must use the \"user\" role");
    if (i > 0 && role == text_of(turns[i - 1], "role"))
      return anthropic_refused(
          fmt::format("messages: roles must alternate between \"user\" and \"assistant\", but found multiple "
                      "\"{}\" roles "
                      "in a row",
                      role));
    // Besides allowing an empty closing assistant turn, this keeps the lookup of turn i + 1 below
    // within the array.
    const bool last = i + 1 == turns.size();
    if (array_of(turns[i], "content").empty() && !(last && role == "assistant"))
      return anthropic_refused(fmt::format(
          "messages.{}: all messages must have non-empty content except for the optional final assistant "
          "message",
          i));
    if (role == "assistant") {
      std::vector<std::string> uses = block_ids(turns[i], "tool_use", "id");
      // A closing assistant turn has no results to find, so any tool use in it is refused.
      std::vector<std::string> results =
          last ? std::vector<std::string>() : block_ids(turns[i + 1], "tool_result", "tool_use_id");
      if (std::vector<std::string> missing = missing_ids(uses, results); !missing.empty())
        return anthropic_refused(fmt::format(
            "messages.{}: `tool_use` ids were found without `tool_result` blocks immediately after: {}. Each "
            "`tool_use` block must have a corresponding `tool_result` block in the next message.",
            i, fmt::join(missing, ", ")));
    } else {
      // The first turn has nothing before it, so any result there is unexpected.
      std::vector<std::string> uses =
          i == 0 ? std::vector<std::string>() : block_ids(turns[i - 1], "tool_use", "id");
      std::vector<std::string> results = block_ids(turns[i], "tool_result", "tool_use_id");
      // The arguments are swapped compared with the assistant branch, to find results without a
      // use. Two results for one use leave the second one over, and the turn is refused.
      if (std::vector<std::string> unexpected = missing_ids(results, uses); !unexpected.empty())
        return anthropic_refused(fmt::format(
            "messages.{}: unexpected `tool_use_id` found in `tool_result` blocks: {}. Each `tool_result` "
            "block must have a corresponding `tool_use` block in the previous message.",
            i, fmt::join(unexpected, ", ")));
    }
  }
  return std::nullopt;
}

// --- Gemini generate content ---------------------------------------------------------------------

namespace {

std::optional<Reply> gemini_refused(std::string message) {
  return gemini_error_reply(400, message, "INVALID_ARGUMENT");
}

// Counts parts by the presence of the key, whatever its value. The object test comes first because
// other kinds of part have no members to look up.
std::size_t parts_with(const json::Value& content, std::string_view member) {
  std::size_t count = 0;
  for (const json::Value& part : array_of(content, "parts"))
    if (part.is_object() && part.contains(std::string(member))) ++count;
  return count;
}

}  // namespace

std::optional<Reply> gemini_refusal(std::string_view body) {
  std::optional<json::Value> request = parsed(body);
  if (!request) return gemini_refused("Invalid JSON payload received.");
  const json::Value& contents = array_of(*request, "contents");
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const std::string role = text_of(contents[i], "role");
    if (array_of(contents[i], "parts").empty())
      return gemini_refused(
          fmt::format("* GenerateContentRequest.contents[{}].parts: contents.parts must not be empty.\n", i));
    if (i > 0 && role == text_of(contents[i - 1], "role"))
      return gemini_refused("Please ensure that multiturn requests alternate between user and model.");
    // Calls are judged from the turn after them, so a conversation that ends with a function-call
    // turn passes.
    const std::size_t calls_before = i == 0 ? 0 : parts_with(contents[i - 1], "functionCall");
    const std::size_t responses = parts_with(contents[i], "functionResponse");
    if (responses > 0 && calls_before == 0)
      return gemini_refused(
          "Please ensure that function response turn comes immediately after a function call turn.");
    // Two calls followed by one response, or by none, are refused. Names and order of the
    // responses are not compared, and other parts may stand beside them.
    if (calls_before > 0 && responses != calls_before)
      return gemini_refused(
          "Please ensure that the number of function response parts is equal to the number of function call "
          "parts of the function call turn.");
  }
  return std::nullopt;
}

}  // namespace tolvar::testing
