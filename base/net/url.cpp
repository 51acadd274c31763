/*
 * Turns URL text into a Url and back, following the state machine of the URL standard for absolute
 * URLs. parse_url cleans the input and gives it to Parser, whose run loop feeds one byte at a time
 * to the current state; the states collect text in a shared buffer and move finished parts into
 * the Url. Host text goes through parse_host, which decides between IPv6, IPv4, a domain and an
 * opaque host. Later steps rely on that normalized result: href and hostname write the stored
 * parts without encoding them again, and is_this_machine compares lower-case names. Failures
 * travel back as short texts, and the first one ends the parse.
 */
#include "base/net/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/text/case.h"
#include "base/text/utf8.h"

namespace tolvar::base::net {
namespace {

// Lies outside 0 to 255, so the end of input cannot be confused with a byte, not even NUL or 0xff.
// That holds as long as bytes are widened through unsigned char first.
constexpr int kEof = -1;

constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomain = "invalid international domain name";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kNoScheme = "relative URL without a base";

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool is_ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
// Gives -1 for whatever is not a hexadecimal digit, kEof included, so callers can test a lookahead
// without a separate end check.
int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The standard's percent-encode sets; every byte of a non-ASCII character is in all of them.
bool in_c0_control_set(unsigned char c) {
  // The upper bound takes in DEL and every byte from 0x80 up, which is how the sets built on this
  // one come to encode all bytes of non-ASCII characters.
  return c < 0x20 || c > 0x7e;
}
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) {
  return in_query_set(c) || c == '\'';
}
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  // The range from [ to ^ covers four characters: the two square brackets, the backslash and the
  // caret.
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

using EncodeSet = bool (*)(unsigned char);

// No set contains the percent sign, so escapes already in the input pass through unchanged: a%20b
// stays as it is, while a raw space becomes %20. Adding the percent sign to a set would encode
// such escapes twice.
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (set(c))
    out += fmt::format("%{:02X}", c);
  else
    out += static_cast<char>(c);
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (char c : text)
    append_encoded(out, static_cast<unsigned char>(c), set);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hexadecimal digits after the sign; an incomplete or malformed one such
    // as %4 at the end or %zz is copied literally.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // Skips the digits just used, so decoding happens once: %2541 gives %41, not A.
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// The percent sign is refused here but not in the opaque set: a domain has been percent-decoded by
// the time it is checked, whereas an opaque host keeps its escapes.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// Returns at least one part, even for empty text, so callers may use back() at once. Empty parts
// are kept: "a..b" gives "a", "" and "b", and a final dot gives a final empty part. The parts
// point into the caller's text.
std::vector<std::string_view> split_at_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// ---- IPv4 -------------------------------------------------------------------------------------------

// Values beyond any valid part stop growing here, so a long run of digits cannot overflow.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

// Reads one part in the radix its prefix selects: 0x7f is 127, 010 is 8 and a lone 0 is decimal. A
// bare 0x counts as 0, since no digits remain after the prefix, but 08 is refused because 8 is not
// an octal digit.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hex_value(static_cast<unsigned char>(c));
    if (digit < 0 || digit >= radix) return std::nullopt;
    // The cap of 2^40 lies above the largest limit parse_ipv4 applies, 2^32, so a capped value is
    // still refused there, and 2^40 * 16 + 15 fits easily in 64 bits.
    value =
        std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit), kSaturated);
  }
  return value;
}

// Decides whether a host has to be an IPv4 address, from its last label alone and ignoring one
// final dot. A host that passes here and then fails parse_ipv4 is an error, not a domain: "foo.1"
// is refused.
bool ends_in_a_number(std::string_view text) {
  std::vector<std::string_view> parts = split_at_dots(text);
  if (parts.back().empty()) {
    // Text without any dot that is empty has nothing left to inspect; returning here also keeps
    // back() valid after the pop below.
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // All-digit labels count even when they are not valid numbers, such as 09, so that such a host
  // is refused instead of being taken for a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); }))
    return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::vector<std::string_view> parts = split_at_dots(text);
  // One final dot is allowed, as in "1.2.3.4."; a second one leaves an empty part, which fails as
  // a number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const std::optional<std::uint64_t> number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all the bytes the others leave, so its limit depends on the count: 2^32
  // for one part, 2^24 for two, 2^8 for four. For "127.1" the limit is 2^24 and the sum below is 1
  // + (127 << 24), which is 0x7f000001.
  if (numbers.back() >= std::uint64_t{1} << (8 * (5 - numbers.size()))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// ---- IPv6 -------------------------------------------------------------------------------------------

std::optional<Ipv6Address> parse_ipv6(std::string_view text) {
  // Must start as zeros: the pieces that "::" stands for are never written, and the swaps at the
  // end move these zeros into the gap.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  // The index of the first piece after "::", unset until one is seen. The marker itself takes up
  // one piece, so it stands for at least one zero.
  std::optional<int> compress;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) -> int {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : kEof;
  };

  // A leading colon is valid only as the start of "::". Both characters are consumed here, since
  // the loop expects the first colon of a pair to have been taken along with the piece before it.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    compress = ++piece;
  }
  while (at(pointer) != kEof) {
    // Input is left over although all eight pieces are filled. This check also keeps the writes
    // below within the array.
    if (piece == 8) return std::nullopt;
    if (at(pointer) == ':') {
      // A second "::" would make the length of each gap ambiguous.
      if (compress) return std::nullopt;
      ++pointer;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && hex_value(at(pointer)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      // An IPv4 address in the last 32 bits.
      if (length == 0) return std::nullopt;
      pointer -= static_cast<std::size_t>(length);
      // The dotted tail fills two pieces, so at most six may come before it.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) != '.' || numbers_seen >= 4) return std::nullopt;
          ++pointer;
        }
        if (!is_ascii_digit(at(pointer))) return std::nullopt;
        while (is_ascii_digit(at(pointer))) {
          const unsigned number = static_cast<unsigned>(at(pointer) - '0');
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single colon at the end, as in "1:", has no piece after it. In "1::" the next character
      // is the second colon, which the top of the loop handles.
      if (at(pointer) == kEof) return std::nullopt;
    } else if (at(pointer) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after "::" to the end of the array, last one first. For "1::2" the array
    // holds 1, 0, 2 with compress 2 and piece 3, so one swap exchanges slots 2 and 7 and leaves 1,
    // six zeros, 2.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return Ipv6Address{address};
}

// URLs write every piece in hexadecimal, an embedded IPv4 address included.
std::string serialize_ipv6(const Ipv6Address& address) {
  int compress = -1;
  // Starting at 1 means that a run needs two zero pieces to be shortened, and the strict
  // comparison below keeps the first of equally long runs.
  int longest = 1;
  for (int i = 0; i < 8;) {
    int end = i;
    while (end < 8 && address.pieces[end] == 0)
      ++end;
    if (end - i > longest) {
      compress = i;
      longest = end - i;
    }
    i = end == i ? i + 1 : end;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // A piece before the gap has already written its own colon, so one more completes the pair;
      // at the very start both are needed.
      out += i == 0 ? "::" : ":";
      // The loop's increment adds the last step past the run.
      i += longest - 1;
      continue;
    }
    out += fmt::format("{:x}", address.pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- Hosts ------------------------------------------------------------------------------------------

const UIDNA* uts46() {
  // Opened once, on first use, and kept for the life of the process; initialization of a local
  // static is thread-safe. A failed open is remembered as null too, and domain_to_ascii then
  // refuses the names that need ICU.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

// Finds labels in the encoded "xn--" form. They are plain ASCII, yet their contents still have to
// be validated, so such a domain cannot take the lower-casing shortcut.
bool has_ace_label(std::string_view domain) {
  for (std::string_view label : split_at_dots(domain)) {
    if (label.size() >= 4 && base::text::equals_ignore_ascii_case(label.substr(0, 4), "xn--")) return true;
  }
  return false;
}

// UTS #46 ToASCII with the standard's settings (CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength
// off); none on failure or an empty result.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return (c & 0x80) == 0; });
  // What ToASCII would do to such a domain anyway, and free of the version of ICU's mapping tables.
  if (ascii && !has_ace_label(domain)) return base::text::to_lower_ascii(domain);

  const UIDNA* idna = uts46();
  // ICU takes lengths as int32_t. This limit keeps both the input length and the buffer size, four
  // times the input plus 64, within that type.
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 8))
    return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  // The second round is for a result that outgrew the first buffer: ICU then reports the length it
  // needs, and the buffer is resized to it. An exact fit leaves no room for a terminating NUL,
  // which ICU reports as a warning and not as a failure.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    // ICU reports invalid names in info.errors while the status still says success, so both are
    // tested. The errors listed here belong to the checks that are off, and are masked out.
    constexpr std::uint32_t kChecksLeftOff = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~kChecksLeftOff) != 0 || length == 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

std::expected<UrlHost, std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return failure(kInvalidDomainCharacter);
  }
  if (input.empty()) return UrlHost{};
  UrlHost host{.kind = UrlHost::Kind::Opaque};
  append_encoded(host.name, input, in_c0_control_set);
  return host;
}

std::expected<UrlHost, std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return failure(kInvalidIpv6);
    // The two bracket tests guarantee at least two characters, so the length cannot wrap around.
    // For "[]" the inner text is empty, which parse_ipv6 refuses.
    std::optional<Ipv6Address> address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return failure(kInvalidIpv6);
    return UrlHost{.kind = UrlHost::Kind::Ipv6, .address = *address};
  }
  if (!special) return parse_opaque_host(input);
  // The order matters: escapes are decoded first, then the name is mapped, and only the result is
  // checked. So "ex%41mple.com" becomes "example.com", and "a%2Fb" is refused because of the slash
  // it decodes to.
  const std::string domain = base::text::decode_utf8_lossy(percent_decode(input));
  std::optional<std::string> ascii = domain_to_ascii(domain);
  if (!ascii) return failure(kInvalidDomain);
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)) || (c & 0x80) != 0)
      return failure(kInvalidDomainCharacter);
  }
  if (ends_in_a_number(*ascii)) {
    std::optional<std::uint32_t> address = parse_ipv4(*ascii);
    if (!address) return failure(kInvalidIpv4);
    return UrlHost{.kind = UrlHost::Kind::Ipv4, .address = Ipv4Address{*address}};
  }
  return UrlHost{.kind = UrlHost::Kind::Domain, .name = std::move(*ascii)};
}

// ---- Paths ------------------------------------------------------------------------------------------

bool is_single_dot_segment(std::string_view segment) {
  // Path text is never percent-decoded, so the escaped spelling of a dot has to be matched as
  // well.
  return segment == "." || base::text::equals_ignore_ascii_case(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || base::text::equals_ignore_ascii_case(segment, ".%2e") ||
         base::text::equals_ignore_ascii_case(segment, "%2e.") ||
         base::text::equals_ignore_ascii_case(segment, "%2e%2e");
}

// "c:" or "c|" (normalized: "c:" only).
bool is_windows_drive_letter(std::string_view text, bool normalized) {
  return text.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(text[0])) &&
         (text[1] == ':' || (!normalized && text[1] == '|'));
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// ---- The state machine ------------------------------------------------------------------------------

enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// The standard's basic URL parser without a base URL, over the bytes of the input: every character the
// machine looks at is ASCII, and the bytes of other characters are only ever copied or percent-encoded.
class Parser {
 public:
  // Expects text that has been through clean_input. An instance serves one parse, since run moves
  // the result out.
  explicit Parser(std::string input) : m_input(std::move(input)) {}

  std::expected<Url, std::string> run() {
    // Each round ends with an increment, so a state that wants its character seen again, or by the
    // next state, steps the pointer back by one.
    for (;; ++m_pointer) {
      const int c = at(m_pointer);
      if (std::optional<std::string> failed = step(c)) return std::unexpected(std::move(*failed));
      // Tested after the step, so that the states see kEof once the input is used up and can
      // finish their part. A state that steps back at the end keeps the loop alive, and the state
      // after it gets kEof as well.
      if (m_pointer >= static_cast<std::ptrdiff_t>(m_input.size())) break;
    }
    return std::move(m_url);
  }

 private:
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(m_input.size()) ? static_cast<unsigned char>(m_input[i])
                                                                     : kEof;
  }
  // The input after the current character.
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(m_pointer + 1);
    return next < m_input.size() ? std::string_view(m_input).substr(next) : std::string_view();
  }
  // Meaningful once the Scheme state has stored the scheme; before that the scheme is still in the
  // buffer.
  bool special() const { return is_special_scheme(m_url.scheme); }
  // Goes to `next`, which looks at the current character again.
  void reconsume_in(State next) {
    m_state = next;
    --m_pointer;
  }
  // Requires the path to be a list of segments; std::get throws if the Scheme state has made it an
  // opaque string.
  std::vector<std::string>& segments() { return std::get<std::vector<std::string>>(m_url.path); }

  void shorten_path() {
    std::vector<std::string>& path = segments();
    if (m_url.scheme == "file" && path.size() == 1 && is_windows_drive_letter(path[0], /*normalized=*/true))
      return;
    if (!path.empty()) path.pop_back();
  }

  // Runs the current state on `c`; a failure text ends the parse.
  std::optional<std::string> step(int c) {
    switch (m_state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          m_buffer += static_cast<char>(base::text::to_lower_ascii(static_cast<char>(c)));
          m_state = State::Scheme;
          return std::nullopt;
        }
        return std::string(kNoScheme);

      case State::Scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          m_buffer += static_cast<char>(base::text::to_lower_ascii(static_cast<char>(c)));
          return std::nullopt;
        }
        if (c != ':') return std::string(kNoScheme);
        // Also empties the buffer, which the states that follow start filling from nothing.
        m_url.scheme = std::exchange(m_buffer, {});
        // Tested before special(), which is true for "file" as well; file URLs have their own
        // states for hosts and drive letters.
        if (m_url.scheme == "file") {
          m_state = State::File;
        } else if (special()) {
          m_state = State::SpecialAuthoritySlashes;
        } else if (remaining().starts_with('/')) {
          m_state = State::PathOrAuthority;
          // Steps over the slash just seen, so PathOrAuthority looks at the character after it: a
          // second slash starts an authority, anything else a path.
          ++m_pointer;
        } else {
          // Switches the path to its string form, which the OpaquePath state appends to and href
          // writes without a leading slash, as for "mailto:a@b".
          m_url.path = std::string();
          m_state = State::OpaquePath;
        }
        return std::nullopt;

      case State::SpecialAuthoritySlashes:
        m_state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with('/'))
          ++m_pointer;
        else
          --m_pointer;
        return std::nullopt;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') reconsume_in(State::Authority);
        return std::nullopt;

      case State::PathOrAuthority:
        if (c == '/')
          m_state = State::Authority;
        else
          reconsume_in(State::Path);
        return std::nullopt;

      case State::Authority:
        return authority(c);

      case State::Host:
        return host(c);

      case State::Port:
        return port(c);

      case State::File:
        m_url.scheme = "file";
        m_url.host = UrlHost{};
        if (c == '/' || c == '\\')
          m_state = State::FileSlash;
        else
          reconsume_in(State::Path);
        return std::nullopt;

      case State::FileSlash:
        if (c == '/' || c == '\\')
          m_state = State::FileHost;
        else
          reconsume_in(State::Path);
        return std::nullopt;

      case State::FileHost:
        return file_host(c);

      case State::PathStart:
        if (special()) {
          m_state = State::Path;
          if (c != '/' && c != '\\') --m_pointer;
        } else if (c == '?') {
          m_url.query = std::string();
          m_state = State::Query;
        } else if (c == '#') {
          m_url.fragment = std::string();
          m_state = State::Fragment;
        } else if (c != kEof) {
          m_state = State::Path;
          if (c != '/') --m_pointer;
        }
        return std::nullopt;

      case State::Path:
        path(c);
        return std::nullopt;

      case State::OpaquePath:
        if (c == '?') {
          m_url.query = std::string();
          m_state = State::Query;
        } else if (c == '#') {
          m_url.fragment = std::string();
          m_state = State::Fragment;
        } else if (c != kEof) {
          append_encoded(std::get<std::string>(m_url.path), static_cast<unsigned char>(c), in_c0_control_set);
        }
        return std::nullopt;

      case State::Query:
        if (c == '#' || c == kEof) {
          // The query is gathered raw and encoded in one go at its end; for special schemes the
          // apostrophe is encoded too, as %27.
          append_encoded(*m_url.query, m_buffer, special() ? in_special_query_set : in_query_set);
          m_buffer.clear();
          if (c == '#') {
            m_url.fragment = std::string();
            m_state = State::Fragment;
          }
        } else {
          m_buffer += static_cast<char>(c);
        }
        return std::nullopt;

      case State::Fragment:
        if (c != kEof) append_encoded(*m_url.fragment, static_cast<unsigned char>(c), in_fragment_set);
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<std::string> authority(int c) {
    if (c == '@') {
      if (m_at_sign_seen) m_buffer.insert(0, "%40");
      m_at_sign_seen = true;
      for (char byte : m_buffer) {
        // The first colon separates name and password; later ones belong to the password and are
        // encoded as %3A. The flag is a member because the credentials can arrive in several
        // pieces, one for each @.
        if (byte == ':' && !m_password_token_seen) {
          m_password_token_seen = true;
          continue;
        }
        append_encoded(m_password_token_seen ? m_url.password : m_url.username,
                       static_cast<unsigned char>(byte), in_userinfo_set);
      }
      m_buffer.clear();
      return std::nullopt;
    }
    if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      if (m_at_sign_seen && m_buffer.empty()) return std::string(kEmptyHost);
      m_pointer -= static_cast<std::ptrdiff_t>(m_buffer.size()) + 1;
      m_buffer.clear();
      m_state = State::Host;
      return std::nullopt;
    }
    m_buffer += static_cast<char>(c);
    return std::nullopt;
  }

  std::optional<std::string> host(int c) {
    // Within brackets a colon belongs to the IPv6 address and does not start a port.
    if (c == ':' && !m_inside_brackets) {
      if (m_buffer.empty()) return std::string(kEmptyHost);
      auto parsed = parse_host(m_buffer, special());
      if (!parsed) return std::move(parsed).error();
      m_url.host = std::move(*parsed);
      m_buffer.clear();
      m_state = State::Port;
      return std::nullopt;
    }
    if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      // Leaves the character that ended the host for PathStart, which must see whether it is a
      // slash, a question mark or a hash.
      --m_pointer;
      if (special() && m_buffer.empty()) return std::string(kEmptyHost);
      auto parsed = parse_host(m_buffer, special());
      if (!parsed) return std::move(parsed).error();
      m_url.host = std::move(*parsed);
      m_buffer.clear();
      m_state = State::PathStart;
      return std::nullopt;
    }
    if (c == '[') m_inside_brackets = true;
    if (c == ']') m_inside_brackets = false;
    m_buffer += static_cast<char>(c);
    return std::nullopt;
  }

  std::optional<std::string> port(int c) {
    if (is_ascii_digit(c)) {
      // Held as a number, capped past the largest port, so a long run of digits costs no memory.
      m_port_value =
          std::min<std::uint32_t>(m_port_value * 10 + static_cast<std::uint32_t>(c - '0'), 1u << 20);
      m_port_digits = true;
      return std::nullopt;
    }
    if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      if (m_port_digits) {
        if (m_port_value > 65535) return std::string(kInvalidPort);
        const auto value = static_cast<std::uint16_t>(m_port_value);
        if (default_port(m_url.scheme) == value)
          m_url.port.reset();
        else
          m_url.port = value;
      }
      reconsume_in(State::PathStart);
      return std::nullopt;
    }
    return std::string(kInvalidPort);
  }

  std::optional<std::string> file_host(int c) {
    if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
      --m_pointer;
      if (is_windows_drive_letter(m_buffer, /*normalized=*/false)) {
        // The buffer is the path's first segment: "file://c:/x" names the drive, not a host.
        m_state = State::Path;
        return std::nullopt;
      }
      if (m_buffer.empty()) {
        m_url.host = UrlHost{};
      } else {
        auto parsed = parse_host(m_buffer, /*special=*/true);
        if (!parsed) return std::move(parsed).error();
        if (parsed->kind == UrlHost::Kind::Domain && parsed->name == "localhost") *parsed = UrlHost{};
        m_url.host = std::move(*parsed);
        m_buffer.clear();
      }
      m_state = State::PathStart;
      return std::nullopt;
    }
    m_buffer += static_cast<char>(c);
    return std::nullopt;
  }

  void path(int c) {
    const bool slash = c == '/' || (special() && c == '\\');
    if (c == kEof || slash || c == '?' || c == '#') {
      if (is_double_dot_segment(m_buffer)) {
        shorten_path();
        // Without a slash after it, a dot segment ends the path and leaves an empty last segment,
        // which keeps the final slash: "/a/.." gives "/", while "/a/../b" gives "/b".
        if (!slash) segments().emplace_back();
      } else if (is_single_dot_segment(m_buffer)) {
        if (!slash) segments().emplace_back();
      } else {
        // Only the first segment can be a drive letter, and it is stored with a colon so that
        // shorten_path recognizes it later.
        if (m_url.scheme == "file" && segments().empty() && is_windows_drive_letter(m_buffer, false))
          m_buffer[1] = ':';
        segments().push_back(m_buffer);
      }
      m_buffer.clear();
      if (c == '?') {
        // Set even when nothing follows, so that a bare "?" is kept apart from no query at all and
        // href writes it back.
        m_url.query = std::string();
        m_state = State::Query;
      } else if (c == '#') {
        m_url.fragment = std::string();
        m_state = State::Fragment;
      }
      return;
    }
    append_encoded(m_buffer, static_cast<unsigned char>(c), in_path_set);
  }

  std::string m_input;
  // Signed because states step it backwards, and because at() and run compare it with a signed
  // size.
  std::ptrdiff_t m_pointer = 0;
  State m_state = State::SchemeStart;
  // Text of the part being read. A state that finishes with it empties it for the next one; the
  // drive letter that file_host passes to Path is the exception.
  std::string m_buffer;
  bool m_at_sign_seen = false;
  bool m_inside_brackets = false;
  bool m_password_token_seen = false;
  std::uint32_t m_port_value = 0;
  bool m_port_digits = false;
  Url m_url;
};

std::string clean_input(std::string_view input) {
  // The cast is needed where char is signed: bytes of non-ASCII characters would otherwise be
  // negative and get trimmed as if they were spaces.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
    input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    // Tabs and line breaks go from everywhere, not just the ends, so a URL wrapped over two lines
    // parses as one. Spaces inside stay and are left to the states.
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

bool Url::is_special() const {
  return is_special_scheme(scheme);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // None also for "file" and unknown schemes, whose ports are then kept as written.
  return std::nullopt;
}

std::string Url::hostname() const {
  if (!host) return "";
  switch (host->kind) {
    case UrlHost::Kind::Domain:
    case UrlHost::Kind::Opaque:
      return host->name;
    case UrlHost::Kind::Ipv4:
      // Relies on parse_host having set the address together with the kind.
      return format_ip_address(*host->address);
    case UrlHost::Kind::Ipv6:
      return serialize_ipv6(std::get<Ipv6Address>(*host->address));
    case UrlHost::Kind::Empty:
      return "";
  }
  return "";
}

std::string Url::href() const {
  std::string out = scheme + ":";
  const auto* segments = std::get_if<std::vector<std::string>>(&path);
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += hostname();
    if (port) out += fmt::format(":{}", *port);
  } else if (segments && segments->size() > 1 && segments->front().empty()) {
    // Keeps "//" at the path's start from reading as an authority.
    out += "/.";
  }
  if (segments) {
    for (const std::string& segment : *segments)
      out += "/" + segment;
  } else {
    out += std::get<std::string>(path);
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view input) {
  // Cleaning has to come first, since the states have no handling of their own for surrounding
  // spaces or embedded line breaks.
  return Parser(clean_input(input)).run();
}

// Judges a host by its name or address alone, without resolving it, so a domain that happens to
// resolve to a loopback address gives false. The dot in the suffix tests keeps names such as
// "mylocalhost" from matching.
bool is_this_machine(const UrlHost& host) {
  switch (host.kind) {
    case UrlHost::Kind::Domain:
      // A domain is in lower case already; a final dot names the same host.
      return host.name == "localhost" || host.name == "localhost." || host.name.ends_with(".localhost") ||
             host.name.ends_with(".localhost.");
    case UrlHost::Kind::Ipv4:
    case UrlHost::Kind::Ipv6:
      return host.address.has_value() && is_loopback_address(*host.address);
    case UrlHost::Kind::Opaque:
    case UrlHost::Kind::Empty:
      return false;
  }
  return false;
}

}  // namespace tolvar::base::net
