/*
 * Checks, on literal bytes and with no server running, how a request's head is recorded, judged
 * and refused. Most tests are tables: a row pairs bytes with an expected answer, and a loop runs
 * the function under test on each row under the row's name. The two judgements overlap on purpose
 * without agreeing: a head that framing_refusal() lets through may still be one that
 * two_way_reading() names. The recorder tests close the chain, since unclear_head() passes the
 * recorded bytes to two_way_reading() only once the head is complete.
 */
#include "app/host/admission/request_head.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

namespace host = tolvar::app::host;

// Stops before both the length and the empty line, so that a case decides how the body is framed
// and how the head ends. Adding Content-Length here would turn every chunked case into a refusal.
constexpr std::string_view kRight =
    "POST /ipc/emergency_stop HTTP/1.1\r\nHost: 127.0.0.1:8123\r\nOrigin: http://127.0.0.1:8123\r\n"
    "Authorization: Bearer 0123\r\nContent-Type: application/json\r\n";

/// The right head with `lines` (each ending in CR LF) added before its end.
std::string head(std::string_view lines, std::string_view length = "Content-Length: 2\r\n") {
  // The length goes in after the added lines, and that order matters where libsoup lets a later
  // header decide. A case that needs gzip after the length therefore passes "Content-Length: 2" as
  // `lines` and the encoding as `length`.
  return std::string(kRight) + std::string(lines) + std::string(length) + "\r\n";
}

// Every head that another reader could read otherwise than libsoup is named, and only those: libsoup
// drops a line with a blank before its colon, makes spaces of a lone CR, takes the last of two headers,
// "+2" for 2 and a length beside "identity".
TEST(TwoWayReading, NamesWhatAnotherReaderCouldReadOtherwise) {
  // `head` owns its bytes because head() returns a temporary, which a view would outlive. An empty
  // `reading` means that the head reads one way only.
  struct Case {
    std::string_view name;
    std::string head;
    std::string_view reading;
  };
  // A lone CR stays inside its line and fails as a value character, while a lone line feed ends
  // the line and fails because no CR stands before it. A folded line fails on its name, " Host",
  // since a blank is no token character. The NUL case gives its size, 21 bytes (7 up to the blank,
  // 12 of host, 2 of line end), because a plain literal would end at the NUL. Repeats are looked
  // for before values, so two chunked encodings are reported as a repeat.
  const Case cases[] = {
      {"the right head", head(""), ""},
      {"other headers, spaces around values", head("Accept:  */* \r\nX-Note:\tä b\r\nEmpty:\r\n"), ""},
      {"names in other letters", head("", "content-length: 2\r\n"), ""},
      {"no body", head("", ""), ""},
      {"a chunked body", head("Transfer-Encoding: Chunked\r\n", ""), ""},
      {"Host with a blank before its colon", head("Host : evil.example\r\n"),
       "a header line is not well formed"},
      {"Authorization with a blank before its colon", head("Authorization : Bearer 9\r\n"),
       "a header line is not well formed"},
      {"Origin with a tab before its colon", head("Origin\t: http://evil.example\r\n"),
       "a header line is not well formed"},
      {"Content-Length with a blank before its colon", head("Content-Length : 20\r\n"),
       "a header line is not well formed"},
      {"a CR alone hiding a second Host", head("X-Note: a\rHost: evil.example\r\n"),
       "a header line is not well formed"},
      {"a line feed alone", head("X-Note: a\nHost: evil.example\r\n"), "a header line is not well formed"},
      {"a NUL in a name", head(std::string("Ho\0st: evil.example\r\n", 21)),
       "a header line is not well formed"},
      {"a line folded onto the one before", head("X-Note: a\r\n Host: evil.example\r\n"),
       "a header line is not well formed"},
      {"a line without a colon", head("Host evil.example\r\n"), "a header line is not well formed"},
      {"an empty name", head(": evil.example\r\n"), "a header line is not well formed"},
      {"a control character in a value", head("X-Note: a\x01\r\n"), "a header line is not well formed"},
      {"two lengths, the shorter first", head("Content-Length: 20\r\n", "Content-Length: 2\r\n"),
       "Content-Length comes more than once"},
      {"two equal lengths", head("Content-Length: 2\r\n"), "Content-Length comes more than once"},
      {"a length with a sign", head("", "Content-Length: +2\r\n"), "Content-Length is not a number"},
      {"a length of two numbers", head("", "Content-Length: 2, 2\r\n"), "Content-Length is not a number"},
      {"an empty length", head("", "Content-Length:\r\n"), "Content-Length is not a number"},
      {"identity beside a length", head("Transfer-Encoding: identity\r\n"),
       "Transfer-Encoding comes beside Content-Length"},
      {"chunked beside a length", head("Transfer-Encoding: chunked\r\n"),
       "Transfer-Encoding comes beside Content-Length"},
      {"identity alone", head("Transfer-Encoding: identity\r\n", ""), "Transfer-Encoding is not chunked"},
      {"two Hosts", head("host: 127.0.0.1:8123\r\n"), "Host comes more than once"},
      {"two Content-Types", head("Content-Type: text/plain\r\n"), "Content-Type comes more than once"},
      {"two reply channels", head("X-Reply-Channel: 1\r\nx-reply-channel: 2\r\n"),
       "X-Reply-Channel comes more than once"},
      {"two event streams", head("X-Event-Stream: a\r\nX-Event-Stream: b\r\n"),
       "X-Event-Stream comes more than once"},
      {"two chunked encodings", head("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", ""),
       "Transfer-Encoding comes more than once"},
      {"an empty line before the request line", "\r\n" + head(""), "the request line is not well formed"},
      {"a request line ending in a line feed alone", "GET / HTTP/1.1\nHost: 127.0.0.1:8123\r\n\r\n",
       "the request line is not well formed"},
      {"a tab in the request line", "GET\t/ HTTP/1.1\r\nHost: 127.0.0.1:8123\r\n\r\n",
       "the request line is not well formed"},
      {"an end in a line feed alone", std::string(kRight) + "\n", "a header line is not well formed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host::two_way_reading(c.head), c.reading);
  }
}

// A head whose body libsoup could not find the end of is refused with the status libsoup would answer it
// with itself (those below are its answers to the same bytes, sent to the program); every other head is
// left to libsoup and the admission, the ones that could be read two ways among them. libsoup reads the
// headers in order: "chunked" makes a body chunked for good, any other encoding but "identity" makes it
// unreadable, and a length after either decides it unless the body is chunked.
TEST(FramingRefusal, RefusesWhatLibsoupWouldAnswerItselfWithItsStatus) {
  struct Case {
    std::string_view name;
    std::string head;
    unsigned status;
  };
  // No HTTP status is 0, so it can stand for nullopt in the table. It says only that
  // framing_refusal() does not answer the head, not that the request is admitted.
  constexpr unsigned kLeftToLibsoup = 0;
  constexpr unsigned kBadRequest = 400;
  constexpr unsigned kNotImplemented = 501;
  // The order of the headers decides several rows. With gzip and then "Content-Length: 2" the
  // length wins and nothing is refused here, though two_way_reading() names the pair; with the
  // length first, gzip wins and gives 501. The status follows from whether a Transfer-Encoding is
  // present, not from which header is at fault: "identity" beside the length "abc" gives 501,
  // "abc" alone 400. A gzip line with a blank before its colon is dropped by libsoup, which leaves
  // the length of 2 to decide.
  const Case cases[] = {
      {"a length", head(""), kLeftToLibsoup},
      {"no body", head("", ""), kLeftToLibsoup},
      {"a chunked body", head("Transfer-Encoding: chunked\r\n", ""), kLeftToLibsoup},
      {"gzip", head("Transfer-Encoding: gzip\r\n", ""), kNotImplemented},
      {"gzip in other letters", head("transfer-encoding: GZIP\r\n", ""), kNotImplemented},
      {"gzip, chunked", head("Transfer-Encoding: gzip, chunked\r\n", ""), kNotImplemented},
      {"chunked, identity", head("Transfer-Encoding: chunked, identity\r\n", ""), kNotImplemented},
      {"an empty encoding", head("Transfer-Encoding:\r\n", ""), kNotImplemented},
      {"chunked twice", head("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", ""),
       kLeftToLibsoup},
      {"identity alone", head("Transfer-Encoding: identity\r\n", ""), kLeftToLibsoup},
      {"a length, then gzip", head("Content-Length: 2\r\n", "Transfer-Encoding: gzip\r\n"), kNotImplemented},
      {"gzip, then a length", head("Transfer-Encoding: gzip\r\n"), kLeftToLibsoup},
      {"chunked, then gzip", head("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", ""),
       kNotImplemented},
      {"gzip, then chunked", head("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", ""),
       kLeftToLibsoup},
      {"gzip folded onto chunked", head("Transfer-Encoding: chunked\r\n gzip\r\n", ""), kNotImplemented},
      {"gzip with a blank before its colon", head("Transfer-Encoding : gzip\r\n"), kLeftToLibsoup},
      {"a length of letters", head("", "Content-Length: abc\r\n"), kBadRequest},
      {"a length in hexadecimal", head("", "Content-Length: 0x2\r\n"), kBadRequest},
      {"a length of two numbers", head("", "Content-Length: 2, 2\r\n"), kBadRequest},
      {"a length, then letters", head("Content-Length: 2\r\n", "Content-Length: abc\r\n"), kBadRequest},
      {"letters, then a length", head("Content-Length: abc\r\n"), kLeftToLibsoup},
      {"letters beside identity", head("Transfer-Encoding: identity\r\n", "Content-Length: abc\r\n"),
       kNotImplemented},
      {"letters beside chunked", head("Transfer-Encoding: chunked\r\n", "Content-Length: abc\r\n"),
       kLeftToLibsoup},
      {"a length with a sign", head("", "Content-Length: +2\r\n"), kLeftToLibsoup},
      {"a negative length", head("", "Content-Length: -1\r\n"), kLeftToLibsoup},
      {"an empty length", head("", "Content-Length:\r\n"), kLeftToLibsoup},
      {"a length past 64 bits", head("", "Content-Length: 99999999999999999999999\r\n"), kLeftToLibsoup},
      {"HTTP/1.0 with gzip", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", kNotImplemented},
      {"empty lines first", "\r\n\r\n" + head("Transfer-Encoding: gzip\r\n", ""), kNotImplemented},
      {"lines ending in line feeds alone", "POST / HTTP/1.1\nContent-Length: abc\n\n", kBadRequest},
      {"no request line libsoup reads", "POST\r\nTransfer-Encoding: gzip\r\n\r\n", kLeftToLibsoup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<host::Refusal> refusal = host::framing_refusal(c.head);
    EXPECT_EQ(refusal ? refusal->status : kLeftToLibsoup, c.status);
  }
  // The table compares statuses only; these two also fix the reason texts, one for each status.
  EXPECT_EQ(
      host::framing_refusal(head("Transfer-Encoding: gzip\r\n", "")),
      (host::Refusal{501, "request refused: the body's Transfer-Encoding is not one the bridge reads"}));
  EXPECT_EQ(host::framing_refusal(head("", "Content-Length: abc\r\n")),
            (host::Refusal{400, "request refused: Content-Length is not a number"}));
}

// Line ends before the request line are skipped, and the method then runs to the first blank, CR
// or line feed. "GET" with no target is thus still found, while a head of nothing but line ends
// gives an empty method rather than reading out of range.
TEST(RequestMethod, IsTheFirstWordOfTheRequestLine) {
  EXPECT_EQ(host::request_method("HEAD / HTTP/1.1\r\n\r\n"), "HEAD");
  EXPECT_EQ(host::request_method("\r\nPOST /ipc/x HTTP/1.1\r\n\r\n"), "POST");
  EXPECT_EQ(host::request_method("GET\r\n\r\n"), "GET");
  EXPECT_EQ(host::request_method("\r\n"), "");
}

// The recorded head is what libsoup reads as the head, however the reads cut it: up to its empty line,
// after any empty lines before the request line; the body is not kept.
TEST(RecordedHead, KeepsTheHeadUpToItsEmptyLineAcrossReads) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> reads;
    std::string_view head;
  };
  // The recorder finds the end of a head more leniently than two_way_reading() judges it: "G\n\n"
  // is complete although its lines lack a CR. Empty lines at the front do not end the head but are
  // kept in its bytes, so the judgement still sees them.
  const Case cases[] = {
      {"one read with the body", {"GET / HTTP/1.1\r\nA: b\r\n\r\n{}"}, "GET / HTTP/1.1\r\nA: b\r\n\r\n"},
      {"the end cut after its line feed",
       {"GET / HTTP/1.1\r\nA: b\r\n", "\r\nbody"},
       "GET / HTTP/1.1\r\nA: b\r\n\r\n"},
      {"the end cut inside", {"GET / HTTP/1.1\r\nA: b\r\n\r", "\n"}, "GET / HTTP/1.1\r\nA: b\r\n\r\n"},
      {"byte by byte", {"G", "\n", "\n", "x"}, "G\n\n"},
      {"empty lines first", {"\r\n\r\nGET / HTTP/1.1\r\n\r\n"}, "\r\n\r\nGET / HTTP/1.1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::RecordedHead recorded;
    for (const std::string_view read : c.reads)
      recorded.take(read);
    EXPECT_TRUE(recorded.complete());
    EXPECT_EQ(recorded.bytes(), c.head);
    // For a complete head the reason must be the one its own bytes give, whether that is empty or
    // a refusal.
    EXPECT_EQ(host::unclear_head(&recorded), host::two_way_reading(c.head));
  }

  // The last CR LF here ends a header line; the empty line after it has not come. Such a head must
  // be refused, not judged on the part that arrived.
  host::RecordedHead unfinished;
  unfinished.take("GET / HTTP/1.1\r\nA: b\r\n");
  EXPECT_FALSE(unfinished.complete());
  EXPECT_EQ(host::unclear_head(&unfinished), "the head was not read");

  // A head longer than any page sends is not kept.
  host::RecordedHead long_head;
  long_head.take("GET / HTTP/1.1\r\nX-Pad: ");
  // The 23 bytes already taken put this read past the limit, wherever exactly the recorder draws
  // it.
  long_head.take(std::string(host::RecordedHead::kMaxHead, 'a'));
  // The end of the head arrives after the limit was passed and must not make it complete, or a cut
  // head would be judged as a whole one.
  long_head.take("\r\n\r\n");
  EXPECT_TRUE(long_head.too_long());
  EXPECT_FALSE(long_head.complete());
  // Bounds the memory one head can hold: at most one byte past the limit is kept, however much was
  // handed in.
  EXPECT_LE(long_head.bytes().size(), host::RecordedHead::kMaxHead + 1);
}

}  // namespace
