#include "app/host/admission/request_head.h"

#include <array>

namespace tolvar::app::host {

std::string_view repeated_header(SoupMessageHeaders* headers) {
  // The headers the admission judges by.
  constexpr std::array<const char*, 3> kJudged = {"Host", "Origin", "Authorization"};
  std::array<int, kJudged.size()> seen{};
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    for (std::size_t i = 0; i < kJudged.size(); ++i)
      if (g_ascii_strcasecmp(name, kJudged[i]) == 0) ++seen[i];
  }
  for (std::size_t i = 0; i < kJudged.size(); ++i)
    if (seen[i] > 1) return kJudged[i];
  return {};
}

std::optional<RequestTarget> request_target(SoupServerMessage* message) {
  GUri* uri = soup_server_message_get_uri(message);
  if (uri == nullptr || g_uri_get_host(uri) == nullptr) return std::nullopt;
  return RequestTarget{.host = g_uri_get_host(uri), .port = g_uri_get_port(uri)};
}

}  // namespace tolvar::app::host
