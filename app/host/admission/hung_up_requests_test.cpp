/*
 * Checks the judging and counting of requests whose sender hung up, without a socket or thread:
 * each request is plain text passed straight to judge_hung_up. The first test walks a table of
 * requests, nearly all built by request(), and compares both the verdict and the name meant for
 * the log. The second fills two HungUpRefusals, merges them and compares the whole log line, so a
 * change of its wording fails here.
 */
#include "app/host/admission/hung_up_requests.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using tolvar::app::host::HungUpRefusals;
using tolvar::app::host::judge_hung_up;

constexpr std::string_view kToken = "Authorization: Bearer good";

// Finds the token anywhere in the bytes; "Authorization: Bearer bad" does not contain kToken and
// so fails.
bool carries_token(std::string_view received) {
  return received.find(kToken) != std::string_view::npos;
}

std::string request(std::string_view line, std::string_view authorization = kToken) {
  // The doubled braces are fmt's escape for a literal {}, the two bytes that Content-Length
  // announces.
  return fmt::format("{}\r\nHost: 127.0.0.1:1\r\n{}\r\nContent-Length: 2\r\n\r\n{{}}", line, authorization);
}

// Of a sender that hung up, only the stop with a window's token is served, asked for as a page asks for
// it; the rest are named for the log by what they asked for, never by what they carry.
TEST(HungUpRequests, OnlyTheStopWithATokenIsServed) {
  struct Case {
    std::string received;
    bool served;
    std::string_view asked_for;
  };
  // Requests carry the good token unless a case says otherwise, so a refusal here comes from the
  // request line. The last two have no CRLF, which is looked for before anything else: even a
  // complete stop line is then cut short.
  const Case kCases[] = {
      {request("POST /ipc/emergency_stop HTTP/1.1"), true, "emergency_stop"},
      {request("POST /ipc/emergency_stop HTTP/1.1", "Authorization: Bearer bad"), false,
       "emergency_stop without a window's token"},
      {request("POST /ipc/resume_after_estop HTTP/1.1"), false, "resume_after_estop"},
      {request("POST /ipc/app_info HTTP/1.1"), false, "app_info"},
      {request("POST /ipc/events HTTP/1.1"), false, "events"},
      {request("POST /ipc/alive HTTP/1.1"), false, "alive"},
      {request("GET /ipc/emergency_stop HTTP/1.1"), false, "emergency_stop"},
      {request("POST /ipc/secret-path-text HTTP/1.1"), false, "a command the program does not have"},
      {request("GET /index.html HTTP/1.1"), false, "a file"},
      // Forms the server would read as the stop too, which no page writes.
      {request("POST http://127.0.0.1:1/ipc/emergency_stop HTTP/1.1"), false, "a file"},
      {request("POST /ipc/%65mergency_stop HTTP/1.1"), false, "a command the program does not have"},
      {request("POST /ipc/../ipc/emergency_stop HTTP/1.1"), false, "a command the program does not have"},
      {request("POST /ipc/emergency_stop?x HTTP/1.1"), false, "a command the program does not have"},
      {request("POST /ipc/emergency_stop HTTP/1.0"), false, "a request of another form"},
      {request("POST /ipc/emergency_stop"), false, "a request of another form"},
      {"POST /ipc/emergency_stop HTTP/1.1", false, "a request cut short"},
      {"", false, "a request cut short"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.received);
    const auto judged = judge_hung_up(c.received, carries_token);
    EXPECT_EQ(judged.served, c.served);
    EXPECT_EQ(judged.asked_for, c.asked_for);
  }
  // The empty braces make an empty std::function, which must refuse the stop rather than be
  // called, since calling it would throw.
  EXPECT_FALSE(judge_hung_up(request("POST /ipc/emergency_stop HTTP/1.1"), {}).served) << "no token to check";
}

TEST(HungUpRequests, RefusalsAreCountedByWhatTheyAskedFor) {
  HungUpRefusals refusals;
  EXPECT_TRUE(refusals.empty());
  for (int i = 0; i < 3; ++i)
    refusals.add("resume_after_estop");
  HungUpRefusals more;
  more.add("app_info");
  more.add("resume_after_estop");
  refusals.merge(more);
  // Three and one resume_after_estop add up to 4, and one app_info makes the total 5. The map is
  // sorted by text, so app_info comes first although it was added later.
  EXPECT_EQ(
      refusals.summary(),
      "the bridge refused 5 request(s) whose sender hung up before its owner could be named (app_info 1, "
      "resume_after_estop 4); it serves such a request only the emergency stop");
}

}  // namespace
