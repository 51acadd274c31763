#pragma once
// The program's one regular-expression engine: PCRE2 patterns over UTF-8 text.
//
// Every pattern is compiled in Unicode mode: "\w", "\d", "\s" and "\b" follow Unicode properties,
// "(?i)" folds case the Unicode way, "^" and "$" stand for the very start and end of the whole text
// (no multi-line mode unless the pattern asks for it with "(?m)"), "." does not match a line feed
// unless "(?s)". Patterns are JIT-compiled where the platform allows it. Searches are bounded by a
// match limit, a backtracking depth limit and a memory limit, so a hostile pattern or text makes a
// search fail instead of running away.
//
// The match limit bounds the work at one starting position only: a pattern that backtracks heavily at
// every position of a long text can still run for hours within it. A search given a stop token is cut
// into pieces, and the token is looked at between them (see Regex::find).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvar::base::regex {

struct RegexError {
  enum class Kind {
    Syntax,       // the pattern does not compile
    TooLarge,     // the compiled pattern exceeds RegexOptions::size_limit
    MatchFailed,  // a search gave up: a match, depth or memory limit was reached
    Stopped,      // the search's stop token was stopped before it could decide
  };
  Kind kind;
  /// Syntax: PCRE2's description and the offset ("missing closing parenthesis at offset 3");
  /// TooLarge: "Compiled regex exceeds size limit of {} bytes."; MatchFailed: PCRE2's description;
  /// Stopped: "search stopped".
  std::string message;

  friend bool operator==(const RegexError&, const RegexError&) = default;
};

struct RegexOptions {
  /// Largest compiled pattern accepted, in bytes; none means any size.
  std::optional<std::uint64_t> size_limit;
  /// Bound on the engine's internal steps for one search; reaching it fails the search.
  std::uint32_t match_limit = 10'000'000;
  /// Bound on the backtracking depth of one search (the interpreter's; the JIT has its own stack,
  /// bounded by kJitStackLimit).
  std::uint32_t depth_limit = 1'000'000;
};

/// Byte range [begin, end) of a match within the searched text.
struct MatchSpan {
  std::size_t begin = 0;
  std::size_t end = 0;

  friend bool operator==(const MatchSpan&, const MatchSpan&) = default;
};

/// Memory one search may use: the interpreter's heap frames and, separately, the JIT's stack.
inline constexpr std::size_t kHeapLimitBytes = 64u << 20;
inline constexpr std::size_t kJitStackLimit = 8u << 20;

/// A compiled pattern. Copies share the compiled code, which is immutable: any number of threads may
/// search with the same Regex at once (scratch space is per thread).
///
/// Text that is not well-formed UTF-8 can be searched: an ill-formed byte matches nothing, not even
/// "[^x]" or ".", and no match spans it.
class Regex {
 public:
  /// Compiles `pattern`. Fails with Kind::Syntax (PCRE2's description and the offset) or
  /// Kind::TooLarge.
  [[nodiscard]] static std::expected<Regex, RegexError> compile(std::string_view pattern,
                                                                const RegexOptions& options = {});

  /// True when the pattern matches anywhere in `text`. Fails with Kind::MatchFailed when a limit is
  /// reached before the search could decide.
  [[nodiscard]] std::expected<bool, RegexError> is_match(std::string_view text) const;

  /// The leftmost match that starts at or after byte `start` (which must not exceed text.size()); the
  /// text before `start` still counts for "\b" and the like. None when there is no match. Fails with
  /// Kind::MatchFailed when a limit is reached before the search could decide.
  [[nodiscard]] std::expected<std::optional<MatchSpan>, RegexError> find(std::string_view text,
                                                                         std::size_t start = 0) const;

  /// As above, but the search can be stopped: it looks at `stop` before each piece of its work, and fails
  /// with Kind::Stopped once the token has stopped. A piece tries the starting positions of about 1 KiB
  /// of the text with a small step limit for each; positions that need more are tried one at a time with
  /// the full limits. A pattern whose meaning depends on where a search starts ("\G", or a verb such as
  /// (*COMMIT) that ends the whole search) is searched whole instead, by a form of the pattern that
  /// looks at the token at every step. Either way no piece takes longer than one position's full match
  /// limit (tens of milliseconds). The answer is the one the search without a token gives.
  [[nodiscard]] std::expected<std::optional<MatchSpan>, RegexError> find(std::string_view text,
                                                                         std::size_t start,
                                                                         const std::stop_token& stop) const;

  /// True when the pattern matches anywhere in `text`; stoppable as find() above.
  [[nodiscard]] std::expected<bool, RegexError> is_match(std::string_view text,
                                                         const std::stop_token& stop) const;

  /// Whether searches run on JIT-compiled code.
  [[nodiscard]] bool jit_compiled() const;

 private:
  struct Program;

  explicit Regex(std::shared_ptr<const Program> program) : m_program(std::move(program)) {}

  std::shared_ptr<const Program> m_program;
};

/// `text` with every match of `regex` replaced by `replacement`, taken literally ("$1" and "\\1" are
/// plain text): the matches are found left to right, leftmost first, each search starting where the
/// previous match ended. After an empty match the search moves on by one character; an empty match
/// right after a non-empty one still counts (as in Python's re.sub). Fails like find() when a search
/// reaches a limit.
[[nodiscard]] std::expected<std::string, RegexError> replace_all(const Regex& regex, std::string_view text,
                                                                 std::string_view replacement);

}  // namespace tolvar::base::regex
