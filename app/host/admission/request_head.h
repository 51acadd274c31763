#pragma once
// Reading a request's head one way only. The admission (RequestAdmission) refuses a head that another
// reader of the same bytes could read otherwise than the server, libsoup, reads it:
//   - two_way_reading() judges the bytes of the head as they came (head_recorder.h): every line must be
//     one that every reader reads alike, ending in CR LF, a header line a name of token characters
//     right before its colon and a value of visible characters, spaces and tabs (libsoup drops a line
//     with a blank before its colon, and makes spaces of a CR inside a value, where another reader may
//     take a header or a line end); the headers the admission or the server judge a request by (Host,
//     Origin, Authorization, Content-Type, Content-Length, Transfer-Encoding, X-Reply-Channel,
//     X-Event-Stream) must come once at most (libsoup hands on the last, another reader may take the
//     first); a Content-Length must be digits alone (libsoup takes "+5" as 5), and a Transfer-Encoding
//     "chunked" without a Content-Length beside it (libsoup passes over "identity" and takes the length,
//     another reader the other way round);
//   - framing_refusal() refuses, before libsoup reads the head at all, a head whose body libsoup could
//     not find the end of: it would answer such a head itself (501 when it carries a Transfer-Encoding,
//     400 otherwise) and keep its target, a copy of the request line's, for the life of the process. The
//     head is read with libsoup's own parser, as the server reads it, so that no head it would answer
//     itself gets past (the Transfer-Encoding "gzip"; "chunked, identity"; a Content-Length "abc" or
//     "0x2"; "identity" beside a length "abc"; a length "2" after which "gzip" comes);
//   - request_target() gives the host that the request's target names, which in the absolute form
//     ("POST http://host/ipc/… HTTP/1.1") is not the Host header's.
//
//   RequestHead head{…, .unclear = unclear_head(recorded), .target = request_target(message)};

#include <libsoup/soup.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/host/admission/head_recorder.h"
#include "app/host/admission/request_admission.h"

namespace tolvar::app::host {

/// What of the head `head` (its bytes, the request line to the empty line that ends it) could be read
/// two ways, as the reason of its refusal ("Host comes more than once", "a header line is not well
/// formed"); empty when it reads one way only.
[[nodiscard]] std::string two_way_reading(std::string_view head);

/// The refusal of a head (its bytes, the request line to the empty line that ends it) whose body libsoup
/// could not find the end of, with libsoup's own status: 501 Not Implemented when it carries a
/// Transfer-Encoding, 400 Bad Request otherwise. Nullopt for every other head, one libsoup cannot read
/// at all included (it answers that one itself, and keeps nothing of it).
[[nodiscard]] std::optional<Refusal> framing_refusal(std::string_view head);

/// The method of the request line of `head`; empty when there is none.
[[nodiscard]] std::string_view request_method(std::string_view head);

/// two_way_reading of what `recorded` holds; the reason of a refusal too when it holds no whole head.
[[nodiscard]] std::string unclear_head(const RecordedHead* recorded);

/// The host and port that the target of `message` names: those of its absolute form, else those of
/// its Host header, as the server read them. Nullopt when the server made no target of the request.
/// Valid as long as the message.
[[nodiscard]] std::optional<RequestTarget> request_target(SoupServerMessage* message);

}  // namespace tolvar::app::host
