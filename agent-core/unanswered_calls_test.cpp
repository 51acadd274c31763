/*
 * Pins down which tool calls of a stored conversation count as unanswered, what message is made
 * for them and where it goes, and which stored results are dropped as answering nothing. Small
 * builders make the user, assistant and tool messages, and the tests compare whole messages, so a
 * builder's fixed text and tool name are part of what is expected. Message ids come from a
 * function that each test passes in, which makes them predictable.
 */
#include "agent-core/unanswered_calls.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/conversation_parts.h"

namespace tolvar::agent_core {
namespace {

using records::Message;
using records::Part;
using records::Role;
using testing::text;
using testing::tool_call;
using testing::tool_result;

Message with_id(std::string id, Role role, std::vector<Part> parts) {
  return Message{.id = std::move(id), .role = role, .parts = std::move(parts)};
}
Message user(std::string id) {
  return with_id(std::move(id), Role::User, {text("hi")});
}
// An id given twice becomes two calls with the same id, which the cases about repeated ids rely
// on.
Message asking(std::string id, const std::vector<std::string>& call_ids) {
  std::vector<Part> parts{text("Let me look.")};
  for (const std::string& call : call_ids)
    parts.push_back(tool_call(call, "fs_read", R"({"path":"a"})"));
  return with_id(std::move(id), Role::Assistant, std::move(parts));
}
Message results(std::string id, const std::vector<std::string>& call_ids) {
  std::vector<Part> parts;
  for (const std::string& call : call_ids)
    parts.push_back(tool_result(call, "fs_read", {text("A")}));
  return with_id(std::move(id), Role::Tool, std::move(parts));
}

// The answer that kUnansweredCallText gives the calls `call_ids`, after `after_id`.
CallsAnswer answer(std::string after_id, std::string id, const std::vector<std::string>& call_ids) {
  std::vector<Part> parts;
  for (const std::string& call : call_ids)
    parts.push_back(
        tool_result(call, "fs_read", {text(std::string(kUnansweredCallText))}, /*is_error=*/true));
  return CallsAnswer{.after_id = std::move(after_id), .message = with_id(std::move(id), Role::Tool, parts)};
}

TEST(UnansweredCalls, EveryCallWithoutItsResultIsAnsweredInItsPlace) {
  struct Case {
    const char* name;
    std::vector<Message> conversation;
    std::vector<CallsAnswer> expected;
  };
  // An answer goes behind the last tool message that directly follows the asking one, or behind
  // the asking message when there is none. With c1, c2 and c3 asked, t1 holding c2 and t2 holding
  // c1, only c3 is open and its answer follows t2. Results are counted per call, not per id: c1
  // asked twice with one result leaves one c1 open. A user message ends the stretch in which
  // results count.
  const std::vector<Case> cases = {
      {"answered calls",
       {user("u1"), asking("a1", {"c1", "c2"}), results("t1", {"c2", "c1"}), user("u2")},
       {}},
      {"no calls", {user("u1"), with_id("a1", Role::Assistant, {text("Hello")}), user("u2")}, {}},
      {"killed before the results, the session's last message",
       {user("u1"), asking("a1", {"c1", "c2"})},
       {answer("a1", "new-1", {"c1", "c2"})}},
      {"killed before the results, a user message after",
       {user("u1"), asking("a1", {"c1"}), user("u2")},
       {answer("a1", "new-1", {"c1"})}},
      {"some results stored: the missing one after them",
       {user("u1"), asking("a1", {"c1", "c2", "c3"}), results("t1", {"c2"}), results("t2", {"c1"}),
        user("u2")},
       {answer("t2", "new-1", {"c3"})}},
      {"a result after another message answers nothing",
       {user("u1"), asking("a1", {"c1"}), user("u2"), results("t1", {"c1"})},
       {answer("a1", "new-1", {"c1"})}},
      {"a call id used twice needs two results",
       {user("u1"), asking("a1", {"c1", "c1"}), results("t1", {"c1"})},
       {answer("t1", "new-1", {"c1"})}},
      {"two places, oldest first",
       {user("u1"), asking("a1", {"c1"}), user("u2"), asking("a2", {"c2"}), results("t2", {"c2"}),
        asking("a3", {"c3"})},
       {answer("a1", "new-1", {"c1"}), answer("a3", "new-2", {"c3"})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again for each case, so the first answer is new-1. One id serves one message, not one
    // call: c1 and c2 of a1 share new-1, while the gaps after a1 and a3 get new-1 and new-2.
    int made = 0;
    EXPECT_EQ(answers_to_unanswered_calls(c.conversation, [&] { return fmt::format("new-{}", ++made); }),
              c.expected);
  }
}

// The answer carries the call's tool name, which Gemini's function responses send back.
TEST(UnansweredCalls, TheAnswerNamesTheCallsTool) {
  const std::vector<Message> conversation = {
      user("u1"), with_id("a1", Role::Assistant, {tool_call("c1", "shell_exec", R"({"command":"ls"})")})};
  const std::vector<CallsAnswer> answers = answers_to_unanswered_calls(conversation, [] { return "x"; });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(
      answers[0].message.parts,
      (std::vector<Part>{tool_result("c1", "shell_exec", {text(std::string(kUnansweredCallText))}, true)}));
}

// What the process knows of a message's calls answers them, each result one call, first come first
// served; a call it knows nothing of, or one of another message, gets kUnansweredCallText.
TEST(UnansweredCalls, KnownResultsAnswerTheCallsOfTheirMessage) {
  const std::vector<Message> conversation = {user("u1"), asking("a1", {"c1", "c2", "c1", "c3"}),
                                             results("t1", {"c3"}), user("u2"), asking("a2", {"c1"})};
  // The parameter `text` hides the builder of that name, hence the qualified call; std::get takes
  // the ToolResult out of the Part, the form in which KnownAnswers holds it.
  auto known_result = [](std::string call, std::string text) {
    return std::get<records::part::ToolResult>(
        tool_result(std::move(call), "fs_read", {testing::text(text)}, true));
  };
  // Two entries must go unused: c9 is no call of a1, and the c2 filed under u1 must not reach the
  // c2 that a1 asked.
  const KnownAnswers known = {
      {"a1", {known_result("c1", "first"), known_result("c1", "second"), known_result("c9", "no such call")}},
      {"u1", {known_result("c2", "not an assistant message")}}};
  int made = 0;
  const std::vector<CallsAnswer> answers = answers_to_unanswered_calls(
      conversation, [&] { return fmt::format("new-{}", ++made); }, known);
  const Part unknown = tool_result("c2", "fs_read", {text(std::string(kUnansweredCallText))}, true);
  // t1 already answers c3, which leaves c1, c2, c1 in the order asked: the first c1 takes "first",
  // c2 has nothing known, the second c1 takes "second". a2 also asks a c1, but the results known
  // for a1 do not carry over to it.
  EXPECT_EQ(answers,
            (std::vector<CallsAnswer>{
                {.after_id = "t1",
                 .message = with_id("new-1", Role::Tool,
                                    {known_result("c1", "first"), unknown, known_result("c1", "second")})},
                answer("a2", "new-2", {"c1"})}));
}

// A result that answers no call of the assistant message before its tool messages, or a call answered
// already, is left out; so is a tool message left without results. A conversation in order stays as it
// is.
TEST(UnansweredCalls, ResultsThatAnswerNoCallAreLeftOut) {
  const std::vector<Message> in_order = {user("u1"), asking("a1", {"c1", "c2"}), results("t1", {"c1"}),
                                         results("t2", {"c2"}), user("u2")};
  EXPECT_EQ(without_stray_results(in_order), in_order);
  // Has the shape of an answer made for c1 before the result in t1 was stored; the earlier of the
  // two wins.
  Message unknown = answer("a1", "t0", {"c1"}).message;
  // t0 answers c1, so t1 only repeats it and goes as a whole. t2 follows a user message and loses
  // both results. t3 keeps c3 and loses c1, which a3 did not ask.
  const std::vector<Message> stored = {user("u1"),
                                       asking("a1", {"c1"}),
                                       unknown,
                                       results("t1", {"c1"}),
                                       user("u2"),
                                       results("t2", {"c1", "c9"}),
                                       asking("a3", {"c3"}),
                                       results("t3", {"c3", "c1"})};
  EXPECT_EQ(without_stray_results(stored),
            (std::vector<Message>{user("u1"), asking("a1", {"c1"}), unknown, user("u2"), asking("a3", {"c3"}),
                                  results("t3", {"c3"})}));
}

}  // namespace
}  // namespace tolvar::agent_core
