#pragma once
// What of a request's head could be read two ways, which the admission refuses (RequestAdmission):
// a header it judges by that comes more than once (libsoup hands on the last of them, another reader may
// take the first), and the host the request's target names, which in the absolute form
// ("POST http://host/ipc/… HTTP/1.1") is not the Host header's.
//
//   RequestHead head{…, .repeated = repeated_header(headers), .target = request_target(message)};

#include <libsoup/soup.h>

#include <optional>
#include <string_view>

#include "app/host/admission/request_admission.h"

namespace tolvar::app::host {

/// "Host", "Origin" or "Authorization", the first of them that `headers` hold more than once (in any
/// case of letters); empty when each comes once at most.
[[nodiscard]] std::string_view repeated_header(SoupMessageHeaders* headers);

/// The host and port that the target of `message` names: those of its absolute form, else those of
/// its Host header, as the server read them. Nullopt when the server made no target of the request.
/// Valid as long as the message.
[[nodiscard]] std::optional<RequestTarget> request_target(SoupServerMessage* message);

}  // namespace tolvar::app::host
