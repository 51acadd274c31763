#include "base/http/transfer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/http/proxy_env.h"
#include "base/text/case.h"
#include "base/try.h"

namespace tolvar::base::http::detail {
namespace {

// Bytes held for the consumer before the transfer is paused. The consumer takes everything pending at
// once, so this only bounds what one burst of libcurl callbacks can pile up.
constexpr std::size_t kMaxPendingBytes = std::size_t{256} << 10;
// The longest a wait lasts before the loop looks again; the stop callback and libcurl's own timers
// normally end it much sooner.
constexpr int kPollCapMs = 10'000;
constexpr long kMaxRedirects = 10;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpError error(HttpError::Kind kind, std::string message) {
  return HttpError{kind, std::move(message)};
}

HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return HttpError::Kind::Connect;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_NOT_BUILT_IN:
      return HttpError::Kind::Internal;
    default:
      return HttpError::Kind::Transfer;
  }
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// The status code of a status line ("HTTP/1.1 429 Too Many Requests", "HTTP/2 200"), 0 when unreadable.
int parse_status_line(std::string_view line) {
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  std::string_view code = line.substr(space + 1, 3);
  int status = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (ec != std::errc() || end != code.data() + code.size() || code.size() != 3) return 0;
  return status;
}

// Checks the URL and hands back libcurl's parse of it, so the transfer uses exactly what was checked.
std::expected<CURLU*, HttpError> parse_url(const std::string& url) {
  if (url.find('\0') != std::string::npos)
    return std::unexpected(error(HttpError::Kind::InvalidUrl, "invalid URL: it holds a NUL byte"));
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::unexpected(error(HttpError::Kind::Internal, "out of memory"));
  // Any scheme is parsed here so that the refusal below can name it.
  CURLUcode parsed = curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (parsed != CURLUE_OK) {
    curl_url_cleanup(handle);
    return std::unexpected(
        error(HttpError::Kind::InvalidUrl, fmt::format("invalid URL: {}", curl_url_strerror(parsed))));
  }
  char* scheme = nullptr;
  std::string scheme_text;
  if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) {
    scheme_text = scheme;  // libcurl gives it in lower case
  }
  curl_free(scheme);
  if (scheme_text != "http" && scheme_text != "https") {
    curl_url_cleanup(handle);
    return std::unexpected(
        error(HttpError::Kind::BadRequest,
              fmt::format("unsupported URL scheme `{}`: only http and https are allowed", scheme_text)));
  }
  return handle;
}

// The bytes of a bare IPv4 (4) or IPv6 (16) address; none for anything else, a host name in particular.
using IpBytes = std::vector<unsigned char>;
std::optional<IpBytes> ip_bytes(const std::string& text) {
  IpBytes bytes(16);
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    bytes.resize(4);
    return bytes;
  }
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return bytes;
  return std::nullopt;
}

// A part of a parsed URL; empty when it has none.
std::string url_part(CURLU* url, CURLUPart part, unsigned int flags) {
  char* text = nullptr;
  std::string out;
  if (curl_url_get(url, part, &text, flags) == CURLUE_OK && text != nullptr) out = text;
  curl_free(text);
  return out;
}

std::expected<void, HttpError> check_request(const ClientOptions& options, const Request& request) {
  assert((request.method == Method::Post || request.body.empty()) && "a GET request carries no body");
  for (const Header& header : request.headers) {
    if (auto checked = check_header(header); !checked) return checked;
  }
  if (options.user_agent.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return std::unexpected(
        error(HttpError::Kind::BadRequest, "the user agent holds a line break or a NUL byte"));
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<Transfer>, HttpError> Transfer::create(const ClientOptions& options,
                                                                     Request request, std::stop_token token,
                                                                     std::optional<IdleLimit> idle) {
  TRY(check_request(options, request));
  global_init();
  CURLU* url = TRY(parse_url(request.url));
  std::unique_ptr<Transfer> transfer(
      new Transfer(std::move(request), std::move(token), options.redirects, idle));
  TRY(transfer->setup(options, url));
  return transfer;
}

Transfer::Transfer(Request request, std::stop_token token, Redirects redirects, std::optional<IdleLimit> idle)
    : m_request(std::move(request)), m_caller_token(std::move(token)), m_redirects(redirects) {
  if (!idle) {
    m_token = m_caller_token;
    return;
  }
  m_idle = std::make_unique<runtime::IdleTimer>(
      idle->clock ? *idle->clock : runtime::steady_monotonic_clock(), idle->limit);
  // Nothing is awaited before the first wait.
  m_idle->suspend();
  m_idle_or_caller.emplace(m_caller_token, m_idle->token());
  m_token = m_idle_or_caller->token();
}

Transfer::~Transfer() {
  m_wakeup.reset();
  if (m_added) curl_multi_remove_handle(m_multi, m_easy);
  if (m_easy != nullptr) curl_easy_cleanup(m_easy);
  // The connection lives in this multi handle's cache and nowhere else: it is kept for the next request
  // to the same origin when this one ran to its end, and closed otherwise.
  if (m_multi != nullptr) {
    if (m_parking && m_finished && !m_failure)
      park_multi(*m_parking, m_multi, runtime::steady_monotonic_clock().now());
    else
      curl_multi_cleanup(m_multi);
  }
  curl_slist_free_all(m_headers);
  curl_slist_free_all(m_resolve);
  curl_url_cleanup(m_url);
}

std::expected<void, HttpError> Transfer::setup(const ClientOptions& options, CURLU* url) {
  m_url = url;
  // A pinned request's connection goes to the address checked for this call only, and its resolve
  // entry would stay in the multi handle's name cache: it gets a handle of its own.
  if (!options.pinned_address) {
    m_parking = ConnectionKey{.origin = fmt::format("{}://{}:{}", url_part(m_url, CURLUPART_SCHEME, 0),
                                                    url_part(m_url, CURLUPART_HOST, 0),
                                                    url_part(m_url, CURLUPART_PORT, CURLU_DEFAULT_PORT)),
                              .http_version = options.http_version == HttpVersion::Http11 ? 1 : 0,
                              .ca_file = options.ca_file.value_or("")};
  }
  m_multi = m_parking ? take_multi(*m_parking, runtime::steady_monotonic_clock().now()) : curl_multi_init();
  m_easy = curl_easy_init();
  if (m_multi == nullptr || m_easy == nullptr) {
    return std::unexpected(error(HttpError::Kind::Internal, "cannot set up libcurl"));
  }

  for (const Header& header : m_request.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value ("Name:" would remove it).
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    curl_slist* appended = curl_slist_append(m_headers, line.c_str());
    if (appended == nullptr) return std::unexpected(error(HttpError::Kind::Internal, "out of memory"));
    m_headers = appended;
  }
  std::vector<std::string> removals;
  // libcurl would hold a large POST body back for a second waiting for "100 Continue".
  if (!find_header(m_request.headers, "expect")) removals.emplace_back("Expect:");
  // Without this libcurl labels every POST body as a form.
  if (m_request.method == Method::Post && !find_header(m_request.headers, "content-type")) {
    removals.emplace_back("Content-Type:");
  }
  for (const std::string& line : removals) {
    curl_slist* appended = curl_slist_append(m_headers, line.c_str());
    if (appended == nullptr) return std::unexpected(error(HttpError::Kind::Internal, "out of memory"));
    m_headers = appended;
  }

  CURLcode failed = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (failed == CURLE_OK) failed = curl_easy_setopt(m_easy, option, value);
  };
  set(CURLOPT_CURLU, m_url);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // No signals from libcurl: it runs on many threads at once.
  set(CURLOPT_NOSIGNAL, 1L);
  // A transfer cancelled while its name is still being resolved must not wait for the resolver thread.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_ERRORBUFFER, m_error_text);
  set(CURLOPT_HTTPHEADER, m_headers);
  // A proxy's answer to CONNECT is not the reply the caller asked for.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  const std::optional<std::string> proxy = proxy_override(
      m_request.url, options.pinned_address ? std::optional<std::string_view>(options.pinned_address->address)
                                            : std::nullopt);
  // "" turns every proxy off, those of the environment included.
  if (proxy) set(CURLOPT_PROXY, proxy->c_str());
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, this);
  if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.connect_timeout) {
    // Zero would mean libcurl's default of 300 s.
    set(CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(options.connect_timeout->count())));
  }
  if (options.total_timeout) {
    set(CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(options.total_timeout->count())));
  }
  if (m_redirects == Redirects::Follow) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
  }
  if (options.http_version == HttpVersion::Http11)
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (options.ca_file) set(CURLOPT_CAINFO, options.ca_file->c_str());
  if (options.pinned_address) {
    TRY(pin(*options.pinned_address));
    set(CURLOPT_RESOLVE, m_resolve);
  }
  if (m_request.method == Method::Post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_request.body.size()));
    set(CURLOPT_POSTFIELDS, m_request.body.data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (failed != CURLE_OK) {
    return std::unexpected(error(kind_of(failed), curl_easy_strerror(failed)));
  }

  CURLMcode added = curl_multi_add_handle(m_multi, m_easy);
  if (added != CURLM_OK) return std::unexpected(error(HttpError::Kind::Internal, curl_multi_strerror(added)));
  m_added = true;
  m_wakeup.emplace(m_token, Wakeup{m_multi});
  return {};
}

std::expected<void, HttpError> Transfer::pin(const PinnedAddress& pinned) {
  const std::optional<IpBytes> address = ip_bytes(pinned.address);
  if (!address) {
    return std::unexpected(
        error(HttpError::Kind::BadRequest, fmt::format("`{}` is not an IP address", pinned.address)));
  }
  // libcurl uses a resolve entry only for the host and port it names exactly; a URL it reads as naming
  // anything else would be looked up in DNS after all, so it is refused instead. Addresses are compared
  // as addresses, whatever way of writing them the URL chose.
  const std::string host = url_part(m_url, CURLUPART_HOST, 0);
  const std::string port = url_part(m_url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const std::string zone = url_part(m_url, CURLUPART_ZONEID, 0);
  const std::string bare_host =
      host.starts_with('[') && host.ends_with(']') ? host.substr(1, host.size() - 2) : host;
  const std::optional<IpBytes> literal = ip_bytes(bare_host);
  const bool same_host = literal ? zone.empty() && literal == ip_bytes(pinned.host)
                                 : text::equals_ignore_ascii_case(bare_host, pinned.host);
  if (!same_host || port != std::to_string(pinned.port)) {
    return std::unexpected(
        error(HttpError::Kind::BadRequest, fmt::format("the URL's host {}:{} is not the pinned {}:{}",
                                                       bare_host, port, pinned.host, pinned.port)));
  }
  // A URL that names an address is never looked up: libcurl connects to that address. So it needs no
  // entry, only to be the pinned address itself; this libcurl (7.88) could not even name an IPv6 host in
  // one, since it ends the host at the first colon.
  if (literal) {
    if (*literal == *address) return {};
    return std::unexpected(
        error(HttpError::Kind::BadRequest,
              fmt::format("the URL's address {} is not the pinned {}", bare_host, pinned.address)));
  }
  // An entry libcurl cannot read is skipped with a warning, and the name looked up after all.
  const bool ipv6 = address->size() == 16;
  const std::string entry =
      fmt::format("{}:{}:{}", host, pinned.port, ipv6 ? fmt::format("[{}]", pinned.address) : pinned.address);
  m_resolve = curl_slist_append(nullptr, entry.c_str());
  if (m_resolve == nullptr) return std::unexpected(error(HttpError::Kind::Internal, "out of memory"));
  return {};
}

std::expected<void, HttpError> Transfer::wait_for_head() {
  return drive(Goal::Head);
}

std::expected<std::optional<std::string>, HttpError> Transfer::next_chunk() {
  TRY(drive(Goal::Body));
  if (m_pending.empty()) return std::nullopt;  // only when the body ended
  return std::exchange(m_pending, {});
}

HttpError Transfer::stopped_failure() const {
  // The caller's stop wins when both happened.
  if (m_idle && m_idle->expired() && !m_caller_token.stop_requested()) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_idle->limit()).count();
    return error(HttpError::Kind::Timeout, fmt::format("nothing received for {} s", seconds));
  }
  return error(HttpError::Kind::Cancelled, "cancelled");
}

std::optional<std::expected<void, HttpError>> Transfer::settled(Goal goal) {
  if (m_token.stop_requested()) {
    // The transfer is given up for good, whatever had arrived or arrives later.
    if (!m_stopped) m_failure = stopped_failure();
    m_stopped = true;
    m_pending.clear();
    return std::unexpected(*m_failure);
  }
  if (goal == Goal::Head && m_head_complete) return std::expected<void, HttpError>();
  if (goal == Goal::Body && !m_pending.empty()) return std::expected<void, HttpError>();
  if (m_failure) return std::unexpected(*m_failure);
  if (m_finished) return std::expected<void, HttpError>();
  return std::nullopt;
}

std::expected<void, HttpError> Transfer::drive(Goal goal) {
  if (!m_idle) return drive_until(goal);
  // Only the wait counts: a caller slow to come back for more is no stall of the peer's.
  m_idle->touch();
  auto outcome = drive_until(goal);
  m_idle->suspend();
  return outcome;
}

std::expected<void, HttpError> Transfer::drive_until(Goal goal) {
  for (;;) {
    if (auto outcome = settled(goal)) return *outcome;
    advance(goal, kPollCapMs);
  }
}

void Transfer::advance(Goal goal, int wait_ms) {
  if (m_paused) {
    // Resuming may hand the held bytes to on_body right here.
    m_paused = false;
    CURLcode resumed = curl_easy_pause(m_easy, CURLPAUSE_CONT);
    if (resumed != CURLE_OK) m_failure = error(kind_of(resumed), curl_easy_strerror(resumed));
    return;
  }
  int running = 0;
  CURLMcode performed = curl_multi_perform(m_multi, &running);
  if (performed != CURLM_OK) {
    m_failure = error(HttpError::Kind::Internal, curl_multi_strerror(performed));
    return;
  }
  collect_finished();
  if (settled(goal)) return;
  // Returns on socket activity, on libcurl's next timer, or at once when the stop callback woke it.
  CURLMcode polled = curl_multi_poll(m_multi, nullptr, 0, wait_ms, nullptr);
  if (polled != CURLM_OK) m_failure = error(HttpError::Kind::Internal, curl_multi_strerror(polled));
}

bool Transfer::discard_rest(std::size_t max_bytes, std::chrono::milliseconds wait) {
  runtime::MonotonicClock& clock = runtime::steady_monotonic_clock();
  const runtime::MonoTime deadline = clock.now() + wait;
  std::size_t dropped = 0;
  for (;;) {
    dropped += std::exchange(m_pending, {}).size();
    // With nothing pending this is settled only by the body's end, a failure or a stop.
    if (auto outcome = settled(Goal::Body)) return outcome->has_value();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now());
    if (dropped > max_bytes || left.count() <= 0) return false;
    advance(Goal::Body, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), kPollCapMs)));
  }
}

void Transfer::collect_finished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
    if (message->msg != CURLMSG_DONE || message->easy_handle != m_easy) continue;
    CURLcode result = message->data.result;
    if (result == CURLE_OK) {
      m_finished = true;
      if (!m_head_complete) complete_head();
      continue;
    }
    std::string text = m_error_text[0] != '\0' ? std::string(m_error_text) : curl_easy_strerror(result);
    m_failure = error(kind_of(result), std::move(text));
  }
}

void Transfer::complete_head() {
  m_head_complete = true;
  m_head.status = m_block_status;
  m_head.headers = std::move(m_block_headers);
  char* ip = nullptr;
  if (curl_easy_getinfo(m_easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) m_head.remote_ip = ip;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  std::size_t bytes = size * count;
  auto* transfer = static_cast<Transfer*>(self);
  transfer->note_progress();
  transfer->header_line(std::string_view(data, bytes));
  return bytes;
}

void Transfer::header_line(std::string_view line) {
  // Trailers after a chunked body also arrive here; the head handed out never changes.
  if (m_head_complete) return;
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    m_block_status = parse_status_line(line);
    m_block_headers.clear();
    return;
  }
  if (line.empty()) {
    // The end of a header block: an interim reply, or a redirect libcurl is about to follow, is not
    // the head the caller waits for. A redirect libcurl does not follow after all still completes the
    // head at its first body byte or at its end.
    bool interim = m_block_status >= 100 && m_block_status < 200;
    bool followed = m_redirects == Redirects::Follow && is_redirect_status(m_block_status) &&
                    find_header(m_block_headers, "location").has_value();
    if (!interim && !followed) complete_head();
    return;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !m_block_headers.empty()) {
    // An obsolete folded continuation line: part of the previous value.
    std::string& value = m_block_headers.back().value;
    std::string_view more = trim_blanks(line);
    if (!more.empty()) value.append(value.empty() ? "" : " ").append(more);
    return;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  m_block_headers.push_back(Header{std::string(trim_blanks(line.substr(0, colon))),
                                   std::string(trim_blanks(line.substr(colon + 1)))});
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  std::size_t bytes = size * count;
  transfer->note_progress();
  if (!transfer->m_head_complete) transfer->complete_head();
  if (transfer->m_pending.size() >= kMaxPendingBytes) {
    // Stop reading until the consumer has taken what is pending; libcurl keeps these bytes meanwhile.
    transfer->m_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  transfer->m_pending.append(data, bytes);
  return bytes;
}

}  // namespace tolvar::base::http::detail
