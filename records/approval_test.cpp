/*
 * Checks the JSON forms of an approval request and its details, and the reading of the user's
 * answer to one. Details are written and then read back, so both directions must agree on one
 * text. The request is compared as a whole written text, with a detail nested inside it. Answers
 * go through read_approval_response_arg, wrapped in an argument object as the command would
 * receive them, so the error prefix is checked together with the message.
 */
#include "records/approval.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "records/approval_response.h"
#include "testing/json_texts.h"
#include "testing/matchers.h"

namespace json = tolvar::base::json;
namespace approval_detail = tolvar::records::approval_detail;
namespace response = tolvar::records::approval_response;
using tolvar::records::ApprovalDetail;
using tolvar::records::ApprovalPoint;
using tolvar::records::ApprovalRequest;
using tolvar::records::ApprovalResponse;
using tolvar::records::PermissionClass;
using tolvar::records::PreviewImage;
using tolvar::testing::HasError;
using tolvar::testing::IsOkAndHolds;

namespace {

using tolvar::testing::parsed;

TEST(ApprovalDetail, WritesEveryKindWithNullsAndEmptyLists) {
  // One text serves as the expected output and as the input for reading back, so it must be in
  // exact written form, with the nulls and empty lists spelled out.
  struct Case {
    ApprovalDetail detail;
    std::string_view json;
  };
  // Unset optionals are written as null and empty lists as [], not left out. In the diff row the
  // C++ string holds real line breaks while the raw JSON text holds a backslash and an n, so
  // escaping is covered too. The generic row is given z before a and expects a first, because
  // object keys inside free-form arguments come out sorted.
  const Case cases[] = {
      {approval_detail::Command{.command = "ls -la"},
       R"({"kind":"command","command":"ls -la","cwd":null,"timeout_s":null,"runs_as":null,"shell":null})"},
      {approval_detail::Command{
           .command = "make", .cwd = "/w", .timeout_s = 60, .runs_as = "me", .shell = "bash"},
       R"({"kind":"command","command":"make","cwd":"/w","timeout_s":60,"runs_as":"me","shell":"bash"})"},
      {approval_detail::Diff{.path = "/w/a.txt", .diff = "@@ -1 +1 @@\n-a\n+b\n", .new_file = true},
       R"({"kind":"diff","path":"/w/a.txt","diff":"@@ -1 +1 @@\n-a\n+b\n","new_file":true})"},
      {approval_detail::Url{
           .url = "https://example.org/", .resolved_ip = "93.184.216.34", .allowlisted = true},
       R"({"kind":"url","url":"https://example.org/","resolved_ip":"93.184.216.34","allowlisted":true})"},
      {approval_detail::Generic{parsed(R"({"z":1,"a":null})")},
       R"({"kind":"generic","args":{"a":null,"z":1}})"},
      {approval_detail::Computer{.action = "screenshot", .params = parsed("{}")},
       R"({"kind":"computer","action":"screenshot","params":{},"image":null,"points":[],"monitor":null,)"
       R"("text":null,"keys":[],"notes":[]})"},
      {approval_detail::Computer{
           .action = "left_click",
           .params = parsed(R"({"x":10,"y":-2})"),
           .image = PreviewImage{.mime = "image/jpeg", .data_b64 = "AA", .width = 1280, .height = 720},
           .points = {ApprovalPoint{.x = 10, .y = -2, .phys_x = 20, .phys_y = -4}},
           .monitor = "DP-1",
           .text = "hi",
           .keys = {"ctrl", "c"},
           .notes = {"window: Terminal"}},
       R"({"kind":"computer","action":"left_click","params":{"x":10,"y":-2},"image":{"mime":"image/jpeg",)"
       R"("data_b64":"AA","width":1280,"height":720},"points":[{"x":10,"y":-2,"phys_x":20,"phys_y":-4}],)"
       R"("monitor":"DP-1","text":"hi","keys":["ctrl","c"],"notes":["window: Terminal"]})"},
  };
  for (const Case& c : cases) {
    // The expected text labels the row, as the detail itself is not a string.
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json::to_json(c.detail), c.json);
    EXPECT_THAT(json::from_stored<ApprovalDetail>(c.json), IsOkAndHolds(c.detail));
  }
}

TEST(ApprovalRequest, WritesEveryFieldInOrder) {
  // Designated initializers must follow declaration order, so reordering the fields of
  // ApprovalRequest stops this from compiling. The detail leaves cwd, runs_as and shell unset, and
  // they must still appear as null in the nested object.
  ApprovalRequest request{.id = "q",
                          .run_id = "r",
                          .step = 2,
                          .call_id = "c",
                          .tool = "shell_exec",
                          .risk = PermissionClass::Execute,
                          .model = "m",
                          .summary = "make",
                          .reason = "hard guard: rm",
                          .detail = approval_detail::Command{.command = "make", .timeout_s = 60},
                          .session_grant_allowed = false,
                          .always_allow_allowed = true,
                          .run_grant_allowed = false};
  // The comparison is of text, so a change in member order fails even if the content is the same.
  EXPECT_EQ(
      json::to_json(request),
      R"({"id":"q","run_id":"r","step":2,"call_id":"c","tool":"shell_exec","risk":"execute","model":"m",)"
      R"("summary":"make","reason":"hard guard: rm","detail":{"kind":"command","command":"make","cwd":null,)"
      R"("timeout_s":60,"runs_as":null,"shell":null},"session_grant_allowed":false,"always_allow_allowed":true,)"
      R"("run_grant_allowed":false})");
  // Writing a vector lets one comparison cover the five names, each tied to its enumerator.
  EXPECT_EQ(json::to_json(std::vector<PermissionClass>{PermissionClass::ReadOnly, PermissionClass::Write,
                                                       PermissionClass::Execute, PermissionClass::Network,
                                                       PermissionClass::Control}),
            R"(["read_only","write","execute","network","control"])");
}

// The tag decides how the rest is treated: a feedback of 5 is ignored for approve_run but is a
// type error for deny. The tag need not come first in an object, whereas in an array it is the
// first element.
TEST(ApprovalResponse, ReadsTheResponseArgument) {
  // The tail shared by the unknown-variant messages; its names stand in the order json_union lists
  // the tags.
  constexpr std::string_view kVariants =
      "one of `approve_once`, `approve_session`, `approve_run`, `approve_always`, `deny`";
  // A row sets either read, for an answer that must be accepted, or error, for one that must be
  // refused. An empty read selects the error check.
  struct Case {
    std::string_view response;  // the value of the argument `response`
    std::optional<ApprovalResponse> read;
    std::string error;  // after the command layer's prefix
  };
  // Array lengths in the messages leave out the tag: ["deny","x","y"] has three elements but is
  // reported as length 2 against the 1 that deny takes, and ["approve_once","x"] as length 1
  // against 0. An empty object and an empty array both count as a missing tag. The messages have
  // no line or column, since the argument is already a parsed value.
  const Case cases[] = {
      {R"({"response":"approve_once"})", response::ApproveOnce{}, ""},
      {R"({"response":"approve_session"})", response::ApproveSession{}, ""},
      {R"({"response":"approve_run"})", response::ApproveRun{}, ""},
      {R"({"response":"approve_always"})", response::ApproveAlways{}, ""},
      {R"({"response":"deny"})", response::Deny{}, ""},
      {R"({"response":"deny","feedback":null})", response::Deny{}, ""},
      {R"({"feedback":"not there","response":"deny"})", response::Deny{"not there"}, ""},
      // Approvals ignore every other member, a feedback of any kind included.
      {R"({"response":"approve_once","feedback":"x"})", response::ApproveOnce{}, ""},
      {R"({"response":"approve_run","feedback":5,"extra":[1]})", response::ApproveRun{}, ""},
      {R"({"response":"deny","feedback":"why","note":{}})", response::Deny{"why"}, ""},
      {R"(["approve_always"])", response::ApproveAlways{}, ""},
      {R"(["deny"])", response::Deny{}, ""},
      {R"(["deny",null])", response::Deny{}, ""},
      {R"(["deny","no"])", response::Deny{"no"}, ""},
      {R"({"response":"Deny"})", {}, "unknown variant `Deny`, expected " + std::string(kVariants)},
      {R"({"response":"APPROVE_ONCE"})",
       {},
       "unknown variant `APPROVE_ONCE`, expected " + std::string(kVariants)},
      {R"({})", {}, "missing field `response`"},
      {R"({"feedback":"x"})", {}, "missing field `response`"},
      {R"([])", {}, "missing field `response`"},
      {R"("deny")", {}, "invalid type: string \"deny\", expected internally tagged enum ApprovalResponse"},
      {R"(null)", {}, "invalid type: null, expected internally tagged enum ApprovalResponse"},
      {R"(true)", {}, "invalid type: boolean `true`, expected internally tagged enum ApprovalResponse"},
      {R"({"response":"deny","feedback":5})", {}, "invalid type: integer `5`, expected a string"},
      {R"({"response":"deny","feedback":["x"]})", {}, "invalid type: sequence, expected a string"},
      {R"({"response":5})", {}, "invalid type: integer `5`, expected variant identifier"},
      {R"(["approve_once","x"])", {}, "invalid length 1, expected 0 elements in sequence"},
      {R"(["deny","x","y"])", {}, "invalid length 2, expected 1 element in sequence"},
      {R"(["deny",5])", {}, "invalid type: integer `5`, expected a string"},
      {R"(["Deny"])", {}, "unknown variant `Deny`, expected " + std::string(kVariants)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    // The answer is placed under the key response of the arguments, and its own tag is also called
    // response, so an object answer is nested as {"response":{"response":"deny"}}.
    json::Value args = json::Value::object();
    args["response"] = parsed(c.response);
    auto read = tolvar::records::read_approval_response_arg(args);
    // The success check compares the whole variant, so both the alternative and a deny's feedback
    // must match.
    if (c.read)
      EXPECT_THAT(read, IsOkAndHolds(*c.read));
    else
      EXPECT_THAT(read, HasError("invalid args `response` for command `respond_approval`: " + c.error));
  }
  // Here the argument itself is absent, which is worded differently from an argument that is
  // present but has no tag, such as {}. The unrelated approvalId does not count as an answer.
  EXPECT_THAT(
      tolvar::records::read_approval_response_arg(parsed(R"({"approvalId":"q"})")),
      HasError("invalid args `response` for command `respond_approval`: command respond_approval missing "
               "required key response"));
}

}  // namespace
