// The Gemini client against a loopback server that speaks Gemini's wire format: the tests of every
// client with a key header of its own (testing/wire_client_suite.h), with Gemini's requests, streams
// (blocked prompts too), errors and model list; and the model id, which is part of the turn's URL.

#include "providers/gemini/gemini_client.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/conversation_parts.h"
#include "testing/gemini_wire.h"
#include "testing/loopback_server.h"
#include "testing/openai_wire.h"
#include "testing/stream_items.h"
#include "testing/wire_client_suite.h"
#include "testing/without_proxies.h"

namespace {

using namespace std::chrono_literals;
using tolvar::providers::ChatRequest;
using tolvar::providers::StopReason;
using tolvar::providers::StreamItem;
using tolvar::records::ModelInfo;
using tolvar::records::ProviderErrorKind;
using tolvar::records::ProviderId;
using tolvar::records::Role;
using namespace tolvar::testing;

// Tells the shared suite what is particular to this client. WireClientTest takes this type as its
// parameter and reads the static members at compile time, so their names and types have to fit
// what the suite uses.
struct GeminiWire {
  static constexpr ProviderId kProvider = ProviderId::Gemini;
  static auto new_client(tolvar::providers::ProviderConfig config, tolvar::providers::StreamTiming timing) {
    return tolvar::providers::gemini::new_gemini_client(std::move(config), timing);
  }
  static constexpr std::string_view kBasePath = "/v1beta/";
  static constexpr std::string_view kTestKey = "AIza-test";
  static constexpr std::string_view kKeyHeader = "x-goog-api-key";
  static constexpr std::size_t kCutEvery = 5;
  static constexpr std::string_view kGenerationId = kGeminiResponseId;
  static constexpr std::chrono::seconds kLookupIdleLimit = 45s;

  static std::vector<std::pair<std::string, std::string>> fixed_headers() { return {}; }
  static std::string chat_target() { return "/v1beta/models/gemini-asked:streamGenerateContent?alt=sse"; }
  // The exact text of the body, in which the members stand in order of name: "parts" comes before
  // "role".
  static std::string chat_body() { return R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}]})"; }
  static std::string models_target() { return "/v1beta/models?pageSize=1000"; }

  static ChatRequest hello_request(std::string model = "gemini-asked") {
    return ChatRequest{.model = std::move(model), .messages = {message(Role::User, {text("hi")})}};
  }
  // Two text chunks and a finish chunk with the token counts. hello_items must mirror this:
  // promptTokenCount 10 becomes input 10, candidatesTokenCount 2 becomes output 2, and "STOP"
  // becomes EndTurn.
  static std::vector<std::string> hello_stream() {
    return {gemini_text("Hel"), gemini_text("lo"),
            gemini_finish("STOP", R"({"promptTokenCount":10,"candidatesTokenCount":2})")};
  }
  // The model and the response id expected in the done item come from the wire helpers' constants
  // and not from the request, so these items hold for whatever model a test asks for.
  static std::vector<StreamItem> hello_items() {
    return {text_item("Hel"), text_item("lo"),
            done_item({.input = 10, .output = 2}, std::string(kGeminiModelVersion),
                      std::string(kGeminiResponseId), true, StopReason::EndTurn)};
  }
  static Reply stream_reply(const std::vector<std::string>& pieces) { return gemini_stream_reply(pieces); }
  static Reply models_reply(const std::vector<std::string>& elements) {
    return gemini_models_reply(elements);
  }
  static std::string opening_with_text(std::string_view text) { return gemini_text(text); }

  // A line feed inside the key would end the header and begin another, here X-Injected. The second
  // case keeps the key out of it and fails on the scheme of the base URL alone.
  static std::vector<UntravelledCase> untravelled_cases(const std::string& base_url) {
    return {
        {"a key with a line break", base_url, "AIza\nX-Injected: 1", "x-goog-api-key"},
        {"a gopher URL", "gopher://127.0.0.1:70/", std::nullopt, "only http and https"},
    };
  }
  // Both replies point to a second server. The client is built with Redirects::None, so the 302
  // and the 308 are themselves the final statuses, and the key header is not carried on to
  // `elsewhere`.
  static RedirectCases redirect_cases(const LoopbackServer& elsewhere) {
    return {
        .chat =
            Reply(302).header("Location", elsewhere.url("/v1beta/models/x:streamGenerateContent")).send(""),
        .chat_status = 302,
        .models = Reply(308).header("Location", elsewhere.url("/v1beta/models")).send(""),
        .models_status = 308};
  }

  // Each case pairs a reply with the items it must produce, in order. The service ends a tool call
  // with "STOP" too, so ToolUse has to come from the call having been seen. Text that arrived
  // before an error is still delivered: "par" comes first, then the failure. A body that ends
  // without a finish reason is Interrupted, and its error keeps the response id learnt from the
  // earlier chunk.
  static std::vector<TranscriptCase> transcript_cases() {
    return {
        {"a tool call with its signature",
         gemini_stream_reply({gemini_text("Reading."),
                              gemini_function_call("fs_read", R"({"path":"a.txt"})", "call_1", "c2ln"),
                              gemini_finish("STOP", R"({"promptTokenCount":12,"candidatesTokenCount":8})")}),
         {text_item("Reading."),
          tool_call_item("call_1", "fs_read", R"({"path":"a.txt"})", R"({"thoughtSignature":"c2ln"})"),
          done_item({.input = 12, .output = 8}, std::string(kGeminiModelVersion),
                    std::string(kGeminiResponseId), true, StopReason::ToolUse)}},
        {"an error chunk",
         gemini_stream_reply(
             {gemini_text("par"), gemini_error_chunk(503, "The model is overloaded.", "UNAVAILABLE")}),
         {text_item("par"), error_item(ProviderErrorKind::Overloaded, "The model is overloaded.")}},
        {"a blocked prompt",
         gemini_stream_reply({gemini_blocked("PROHIBITED_CONTENT")}),
         {error_item(ProviderErrorKind::Moderation, "prompt blocked: PROHIBITED_CONTENT")}},
        {"a body that simply ends",
         gemini_stream_reply({gemini_text("par")}),
         {text_item("par"), error_item(ProviderErrorKind::Interrupted, "stream ended without finishReason",
                                       std::string(kGeminiResponseId))}},
    };
  }

  // Here the HTTP status itself reports the failure, so the expected items carry it, unlike the
  // error chunk inside a stream above. The kind follows the status and not the message: the 400 is
  // a BadRequest although its text speaks of the key, while the 403 is Auth.
  static std::vector<FailedReplyCase> failed_cases() {
    return {
        {"400 with an invalid key",
         gemini_error_reply(400, "API key not valid. Please pass a valid API key.", "INVALID_ARGUMENT"),
         error_item(ProviderErrorKind::BadRequest, "API key not valid. Please pass a valid API key.",
                    std::nullopt, 400),
         std::nullopt},
        {"403", gemini_error_reply(403, "Permission denied", "PERMISSION_DENIED"),
         error_item(ProviderErrorKind::Auth, "Permission denied", std::nullopt, 403), std::nullopt},
        {"429",
         gemini_error_reply(429, "Resource has been exhausted (e.g. check quota).", "RESOURCE_EXHAUSTED"),
         error_item(ProviderErrorKind::RateLimited, "Resource has been exhausted (e.g. check quota).",
                    std::nullopt, 429),
         std::nullopt},
        {"404 for an unknown model", gemini_error_reply(404, "models/x is not found", "NOT_FOUND"),
         error_item(ProviderErrorKind::BadRequest, "models/x is not found", std::nullopt, 404), std::nullopt},
    };
  }

  static Reply images_reply() { return gemini_stream_reply({gemini_finish("STOP")}); }
  // One image stands directly in a user message and two are nested in a tool result. The count
  // must reach into the result to arrive at 1 + 2 = 3.
  static std::vector<tolvar::records::Message> image_messages() {
    return {message(Role::User, {image("image/png", "AA")}),
            message(Role::Tool,
                    {tool_result("c1", "computer", {image("image/png", "BB"), image("image/png", "CC")})})};
  }
  // The flag before the stop reason is false here, where the finish chunk is built without token
  // counts, and true in hello_items, where it has them. The images are counted from the request,
  // so they are reported all the same.
  static StreamItem images_done() {
    return done_item({.images = 3}, std::string(kGeminiModelVersion), std::string(kGeminiResponseId), false,
                     StopReason::EndTurn);
  }

  // Eight elements, of which four survive. The embedding model and the one with an empty method
  // list are filtered out; the object without a name and the bare string pass the filter but
  // cannot be mapped.
  static Reply model_list_reply() {
    return gemini_models_reply(
        {R"({"name":"models/gemini-x","version":"001","displayName":"Gemini X","inputTokenLimit":1048576,"outputTokenLimit":65536,"supportedGenerationMethods":["generateContent","countTokens"]})",
         R"({"name":"models/embedding-1","supportedGenerationMethods":["embedContent"]})",
         R"({"name":"models/empty-methods","supportedGenerationMethods":[]})",
         R"({"name":"models/models/gemini-y","inputTokenLimit":"1000","outputTokenLimit":-5})",
         R"({"name":"tunedModels/z","supportedGenerationMethods":"generateContent"})",
         R"({"name":"models/"})", R"({"displayName":"no name"})", R"("models/plain")"});
  }
  // "models/models/gemini-y" loses both prefixes, and its limits stay unset because one is a
  // string and the other negative. "tunedModels/z" has another prefix, which stays. "models/"
  // leaves an empty id and is still listed.
  static std::vector<ModelInfo> model_list() {
    return {ModelInfo{.id = "gemini-x", .name = "Gemini X", .context_length = 1048576, .max_output = 65536},
            ModelInfo{.id = "gemini-y"}, ModelInfo{.id = "tunedModels/z"}, ModelInfo{.id = ""}};
  }
  // The first two cases expect no error, since a missing or misshapen "models" reads as an empty
  // list. Only a body that is not JSON is a Decode failure.
  static std::vector<ModelListCase> model_list_cases() {
    return {
        {"an empty object", json_reply(200, "{}"), std::nullopt},
        {"models that are an object", json_reply(200, R"({"models":{"name":"models/a"}})"), std::nullopt},
        {"a plain word", json_reply(200, "hello"), ProviderErrorKind::Decode,
         "expected value at line 1 column 1"},
        {"403",
         gemini_error_reply(403, "Method doesn't allow unregistered callers.", "PERMISSION_DENIED")
             .header("retry-after", "3"),
         ProviderErrorKind::Auth, "Method doesn't allow unregistered callers."},
    };
  }
  static Reply stalled_models_reply() { return Reply(200).no_answer(); }
};

using GeminiClientTest = WireClientTest<GeminiWire>;

// The key travels with every turn, so whatever the model id holds, the turn goes to that model's
// endpoint under the base URL and nowhere else.
TEST_F(GeminiClientTest, TheModelIdCannotMoveTheRequest) {
  struct Case {
    std::string model;
    std::string target;
  };
  // The slashes become %2F, "?" becomes %3F, "=" becomes %3D and "#" becomes %23. Dots are left
  // alone: in "..:streamGenerateContent" they are only the start of a longer segment, so they do
  // not climb a directory.
  const Case cases[] = {
      {"../../../steal", "/v1beta/models/..%2F..%2F..%2Fsteal:streamGenerateContent?alt=sse"},
      {"x?key=1#y", "/v1beta/models/x%3Fkey%3D1%23y:streamGenerateContent?alt=sse"},
      {"..", "/v1beta/models/..:streamGenerateContent?alt=sse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // The reply has to be queued before the next line runs the turn that consumes it.
    server->enqueue(gemini_stream_reply(GeminiWire::hello_stream()));
    EXPECT_EQ(lines_of(GeminiWire::hello_request(c.model)), stream_item_lines(GeminiWire::hello_items()));
    // An assertion and not an expectation, because back() on an empty list is undefined. It ends
    // the test before that can happen.
    ASSERT_FALSE(server->requests().empty());
    EXPECT_EQ(server->requests().back().target, c.target);
  }
}

}  // namespace

namespace tolvar::testing {
// GoogleTest looks up the names made by the suite's registration in the current namespace, so the
// instantiation stands in tolvar::testing and not beside GeminiWire.
INSTANTIATE_TYPED_TEST_SUITE_P(Gemini, WireClientTest, GeminiWire);
}  // namespace tolvar::testing
