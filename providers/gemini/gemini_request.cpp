/*
 * Builds the JSON body and the URL path of a turn from plain data, without keeping state. Each
 * conversation part becomes zero or more part objects, the parts of a message are collected, and
 * consecutive messages of one role are joined into one content. System messages take a separate
 * way: the contents skip them, and the body builder gathers their text into the system
 * instruction.
 */
#include "providers/gemini/gemini_request.h"

#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/http/percent_encoding.h"
#include "base/json/members.h"
#include "providers/gemini/gemini_tools.h"
#include "providers/message_envelopes.h"
#include "providers/message_parts.h"
#include "providers/request_temperature.h"

namespace tolvar::providers::gemini {
namespace {

using records::Message;
using records::Part;
using records::Role;

// An empty id does not have the prefix, so it counts as the service's own and is sent as "".
bool is_synthetic(std::string_view id) {
  return id.starts_with(kSyntheticCallIdPrefix);
}

json::Value inline_data(const records::part::Image& image) {
  json::Value data = json::Value::object();
  data["data"] = image.data_b64;
  data["mimeType"] = image.mime;
  json::Value part = json::Value::object();
  part["inlineData"] = std::move(data);
  return part;
}

// Of the provider data only the signature is copied, whatever JSON type it has. It belongs to the
// part, beside "functionCall" and not inside it.
json::Value function_call(const records::ToolCall& call) {
  json::Value function = json::Value::object();
  function["name"] = call.name;
  function["args"] = call.args;
  if (!is_synthetic(call.id)) function["id"] = call.id;
  json::Value part = json::Value::object();
  part["functionCall"] = std::move(function);
  // The signature of the model's reasoning goes back beside the call it came with.
  if (call.provider_meta)
    if (const json::Value* signature = json::find_member(*call.provider_meta, "thoughtSignature"))
      part["thoughtSignature"] = *signature;
  return part;
}

// The outcome is told by the member's name: the failed texts "a" and "b" become {"error":"a\nb"},
// and a successful result without text becomes {"result":""}. Nested parts other than texts and
// images are left out.
std::vector<json::Value> function_response(const records::part::ToolResult& result) {
  json::Value response = json::Value::object();
  response[result.is_error ? "error" : "result"] =
      fmt::format("{}", fmt::join(text_parts(result.parts), "\n"));
  json::Value function = json::Value::object();
  function["name"] = result.name;
  function["response"] = std::move(response);
  // The same test as in function_call, so a call and its result either both carry the id or both
  // go without.
  if (!is_synthetic(result.call_id)) function["id"] = result.call_id;
  json::Value part = json::Value::object();
  part["functionResponse"] = std::move(function);
  std::vector<json::Value> parts;
  parts.push_back(std::move(part));
  // Images a tool returned (a screenshot) travel right after its response, in the same content.
  for (const Part& nested : result.parts)
    if (const auto* image = std::get_if<records::part::Image>(&nested)) parts.push_back(inline_data(*image));
  return parts;
}

}  // namespace

std::vector<json::Value> map_gemini_part(const Part& part) {
  // Part derives from its variant, so it is cast to that base for the visit. The last branch takes
  // whatever is not a text, an image or a call, which today means a tool result; a new kind of
  // part would land there too and needs a branch of its own.
  return std::visit(
      [](const auto& value) -> std::vector<json::Value> {
        using T = std::decay_t<decltype(value)>;
        std::vector<json::Value> parts;
        if constexpr (std::is_same_v<T, records::part::Text>) {
          if (value.text.empty()) return parts;
          json::Value text = json::Value::object();
          text["text"] = value.text;
          parts.push_back(std::move(text));
        } else if constexpr (std::is_same_v<T, records::part::Image>) {
          parts.push_back(inline_data(value));
        } else if constexpr (std::is_same_v<T, records::ToolCall>) {
          parts.push_back(function_call(value));
        } else {
          parts = function_response(value);
        }
        return parts;
      },
      static_cast<const Part::variant&>(part));
}

std::vector<json::Value> map_gemini_contents(const std::vector<Message>& messages) {
  RoleTurns contents;
  for (const Message& message : messages) {
    // build_gemini_request sends this text through joined_system_text; mapping it here as well
    // would send it twice, once in the role of the user.
    if (message.role == Role::System) continue;
    std::vector<json::Value> parts;
    for (const Part& part : message.parts)
      for (json::Value& mapped : map_gemini_part(part))
        parts.push_back(std::move(mapped));
    // Tool results share the "user" role, so a result followed by a user message ends up in one
    // content. `parts` can be empty here, as for a message holding only an empty text.
    add_to_turns(contents, message.role == Role::Assistant ? "model" : "user", std::move(parts));
  }
  return wrap_gemini_contents(std::move(contents));
}

json::Value build_gemini_request(const ChatRequest& request) {
  json::Value body = json::Value::object();
  json::Value contents = json::Value::array();
  for (json::Value& content : map_gemini_contents(request.messages))
    contents.push_back(std::move(content));
  body["contents"] = std::move(contents);
  // The test is for presence and not for length. "A" with a system message "B" gives "A\n\nB", and
  // an empty message still adds its separator.
  if (auto system = joined_system_text(request.system, request.messages)) {
    json::Value text = json::Value::object();
    text["text"] = std::move(*system);
    json::Value parts = json::Value::array();
    parts.push_back(std::move(text));
    json::Value instruction = json::Value::object();
    instruction["parts"] = std::move(parts);
    body["systemInstruction"] = std::move(instruction);
  }
  // All functions go into the declarations of a single tool entry, not one entry for each.
  if (!request.tools.empty()) {
    json::Value declarations = json::Value::array();
    for (json::Value& declaration : gemini_function_declarations(request.tools))
      declarations.push_back(std::move(declaration));
    json::Value tool = json::Value::object();
    tool["functionDeclarations"] = std::move(declarations);
    json::Value tools = json::Value::array();
    tools.push_back(std::move(tool));
    body["tools"] = std::move(tools);
  }
  json::Value config = json::Value::object();
  if (request.max_tokens) config["maxOutputTokens"] = *request.max_tokens;
  if (request.temperature) config["temperature"] = temperature_value(*request.temperature);
  // A temperature that is not finite is written as null but still fills the object, so
  // generationConfig is sent in that case too.
  if (!config.empty()) body["generationConfig"] = std::move(config);
  return body;
}

// The id must come unencoded, since a percent sign in it is encoded again: "b%20c" becomes
// "b%2520c". The ":" and the query are added after the encoding and keep their meaning.
std::string stream_generate_path(std::string_view model) {
  return fmt::format("models/{}:streamGenerateContent?alt=sse",
                     base::http::percent_encode(model, base::http::UrlPiece::PathSegment));
}

}  // namespace tolvar::providers::gemini
