#include "base/regex/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <utility>

#include <fmt/format.h>

#include "base/try.h"

namespace tolvar::base::regex {

// The compiled code with the limits its searches run under. Immutable once built, so shared freely.
struct Regex::Program {
  Program(pcre2_code* compiled, const RegexOptions& options)
      : code(compiled), match_limit(options.match_limit), depth_limit(options.depth_limit) {}
  ~Program() {
    pcre2_code_free(stepping);
    pcre2_code_free(code);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pcre2_code* code;
  // For a pattern whose answer depends on where a search starts: the same pattern with a callout before
  // every item, through which a stoppable search looks at its token. Null for other patterns.
  pcre2_code* stepping = nullptr;
  std::uint32_t match_limit;
  std::uint32_t depth_limit;
  bool jit = false;
};

namespace {

// Unicode classes and case folding; ill-formed UTF-8 in a subject is a barrier instead of an error;
// "$" means the very end; "\C" could split a character, so it is refused. A stoppable search bounds the
// starting positions of each of its pieces with an offset limit.
constexpr std::uint32_t kCompileOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF |
                                          PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C |
                                          PCRE2_USE_OFFSET_LIMIT;

// A piece of a stoppable search: the starting positions in this many bytes of the text, each allowed this
// many steps of the engine. Ordinary patterns need a few dozen steps at a position; at the JIT's speed a
// piece takes well under a millisecond, and at worst (every position using all its steps) tens of them.
constexpr std::size_t kPieceBytes = 1024;
constexpr std::uint32_t kPieceMatchLimit = 10'000;

// Ours, returned by the callout of a stoppable search; a search without that callout never gives it.
constexpr int kStopped = PCRE2_ERROR_CALLOUT;

std::string error_text(int code) {
  std::array<PCRE2_UCHAR, 256> buffer{};
  const int length = pcre2_get_error_message(code, buffer.data(), buffer.size());
  if (length < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
}

RegexError match_failed(int code) {
  if (code == kStopped) return {RegexError::Kind::Stopped, "search stopped"};
  return {RegexError::Kind::MatchFailed, error_text(code)};
}

// True when the answer of a search can depend on where it starts, beyond where its match starts: "\G"
// matches at the start of the search only, and verbs such as (*COMMIT), (*PRUNE) or (*SKIP) end or move
// the whole search. Such a search cannot be cut into pieces. Looked for in the text of the pattern: any
// "\G" whose backslash is not itself escaped, any "(*". Cautious (it also finds them where they are
// literal, inside a class or \Q...\E), which costs only speed.
bool start_matters(std::string_view pattern) {
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] == '(' && pattern[i + 1] == '*') return true;
    if (pattern[i] != '\\') continue;
    if (pattern[i + 1] == 'G') return true;
    ++i;
  }
  return false;
}

// The callout of the stepping form of a pattern: ends the search once its token has stopped.
int stop_callout(pcre2_callout_block* /*block*/, void* data) {
  return static_cast<const std::stop_token*>(data)->stop_requested() ? kStopped : 0;
}

// The position after `at` where a character may start: continuation bytes of UTF-8 are passed over.
std::size_t next_start(std::string_view text, std::size_t at) {
  ++at;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
    ++at;
  return at;
}

// PCRE2 wants a non-null pointer even for an empty string.
PCRE2_SPTR bytes_of(std::string_view text) {
  return reinterpret_cast<PCRE2_SPTR>(text.data() != nullptr ? text.data() : "");
}

// Per-thread search scratch: match data (room for the whole match only), a match context carrying
// the limits, and the JIT stack. Searches on one thread never nest, so one set per thread suffices,
// and the shared compiled code is only read.
class Scratch {
 public:
  Scratch()
      : m_data(pcre2_match_data_create(1, nullptr)),
        m_context(pcre2_match_context_create(nullptr)),
        m_jit_stack(pcre2_jit_stack_create(32 * 1024, kJitStackLimit, nullptr)) {
    if (m_context == nullptr) return;
    pcre2_set_heap_limit(m_context, static_cast<std::uint32_t>(kHeapLimitBytes / 1024));
    // Without a stack of its own the JIT would run on 32 KiB of the thread's stack.
    if (m_jit_stack != nullptr) pcre2_jit_stack_assign(m_context, nullptr, m_jit_stack);
  }
  ~Scratch() {
    pcre2_jit_stack_free(m_jit_stack);
    pcre2_match_context_free(m_context);
    pcre2_match_data_free(m_data);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  bool ready() const { return m_data != nullptr && m_context != nullptr; }
  pcre2_match_data* data() { return m_data; }

  /// One engine call on `code`: from `start`, trying no starting position after `last_start`
  /// (PCRE2_UNSET: any), with the given limits and, when `stop` is set, the stop callout. PCRE2's code.
  int match(const pcre2_code* code, std::string_view text, std::size_t start, PCRE2_SIZE last_start,
            std::uint32_t match_limit, std::uint32_t depth_limit, const std::stop_token* stop = nullptr) {
    pcre2_set_match_limit(m_context, match_limit);
    pcre2_set_depth_limit(m_context, depth_limit);
    pcre2_set_offset_limit(m_context, last_start);
    if (stop != nullptr) pcre2_set_callout(m_context, &stop_callout, const_cast<std::stop_token*>(stop));
    const int rc = pcre2_match(code, bytes_of(text), text.size(), start, 0, m_data, m_context);
    if (stop != nullptr) pcre2_set_callout(m_context, nullptr, nullptr);
    return rc;
  }

 private:
  pcre2_match_data* m_data;
  pcre2_match_context* m_context;
  pcre2_jit_stack* m_jit_stack;
};

Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

}  // namespace

std::expected<Regex, RegexError> Regex::compile(std::string_view pattern, const RegexOptions& options) {
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  if (context == nullptr)
    return std::unexpected(RegexError{RegexError::Kind::Syntax, error_text(PCRE2_ERROR_NOMEMORY)});
  // Fixed here rather than left to how the library was built: only a line feed ends a line.
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);

  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code =
      pcre2_compile(bytes_of(pattern), pattern.size(), kCompileOptions, &error, &error_offset, context.get());
  if (code == nullptr)
    return std::unexpected(RegexError{RegexError::Kind::Syntax,
                                      fmt::format("{} at offset {}", error_text(error), error_offset)});
  auto program = std::make_shared<Program>(code, options);
  if (start_matters(pattern)) {
    program->stepping = pcre2_compile(bytes_of(pattern), pattern.size(), kCompileOptions | PCRE2_AUTO_CALLOUT,
                                      &error, &error_offset, context.get());
    if (program->stepping == nullptr)
      return std::unexpected(RegexError{RegexError::Kind::Syntax, error_text(error)});
    (void)pcre2_jit_compile(program->stepping, PCRE2_JIT_COMPLETE);
  }

  if (options.size_limit) {
    std::size_t size = 0;
    if (pcre2_pattern_info(code, PCRE2_INFO_SIZE, &size) == 0 && size > *options.size_limit)
      return std::unexpected(
          RegexError{RegexError::Kind::TooLarge,
                     fmt::format("Compiled regex exceeds size limit of {} bytes.", *options.size_limit)});
  }
  // JIT is an optimisation only: where it is unavailable the interpreter gives the same answers.
  program->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  return Regex(std::move(program));
}

std::expected<bool, RegexError> Regex::is_match(std::string_view text) const {
  auto found = find(text);
  if (!found) return std::unexpected(std::move(found).error());
  return found->has_value();
}

namespace {

// The answer of an engine call that gave `rc`.
std::expected<std::optional<MatchSpan>, RegexError> outcome(int rc, Scratch& scratch) {
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<MatchSpan>();
  // 0 means the match data had no room for capture groups; the whole match is still there.
  if (rc < 0) return std::unexpected(match_failed(rc));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(scratch.data());
  return std::optional<MatchSpan>(MatchSpan{ovector[0], ovector[1]});
}

}  // namespace

std::expected<std::optional<MatchSpan>, RegexError> Regex::find(std::string_view text,
                                                                std::size_t start) const {
  assert(start <= text.size() && "search start beyond the end of the text");
  Scratch& scratch = thread_scratch();
  if (!scratch.ready()) return std::unexpected(match_failed(PCRE2_ERROR_NOMEMORY));
  const Program& program = *m_program;
  return outcome(
      scratch.match(program.code, text, start, PCRE2_UNSET, program.match_limit, program.depth_limit),
      scratch);
}

std::expected<std::optional<MatchSpan>, RegexError> Regex::find(std::string_view text, std::size_t start,
                                                                const std::stop_token& stop) const {
  assert(start <= text.size() && "search start beyond the end of the text");
  if (!stop.stop_possible()) return find(text, start);
  Scratch& scratch = thread_scratch();
  if (!scratch.ready()) return std::unexpected(match_failed(PCRE2_ERROR_NOMEMORY));
  const Program& program = *m_program;
  if (stop.stop_requested()) return std::unexpected(match_failed(kStopped));
  if (program.stepping != nullptr)
    return outcome(scratch.match(program.stepping, text, start, PCRE2_UNSET, program.match_limit,
                                 program.depth_limit, &stop),
                   scratch);

  const std::uint32_t piece_limit = std::min(program.match_limit, kPieceMatchLimit);
  std::size_t from = start;
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(match_failed(kStopped));
    const std::size_t last = std::min(text.size(), from + kPieceBytes);
    int rc = scratch.match(program.code, text, from, last, piece_limit, program.depth_limit);
    if (rc == PCRE2_ERROR_MATCHLIMIT && piece_limit < program.match_limit) {
      // Some position needs more steps than a piece gives: each position of the piece again, alone,
      // with the full limits, looking at the token between them.
      for (std::size_t at = from;; at = next_start(text, at)) {
        if (stop.stop_requested()) return std::unexpected(match_failed(kStopped));
        rc = scratch.match(program.code, text, at, at, program.match_limit, program.depth_limit);
        if (rc != PCRE2_ERROR_NOMATCH || at >= last) break;
      }
    }
    if (rc != PCRE2_ERROR_NOMATCH || last >= text.size()) return outcome(rc, scratch);
    from = next_start(text, last);
  }
}

std::expected<bool, RegexError> Regex::is_match(std::string_view text, const std::stop_token& stop) const {
  auto found = find(text, 0, stop);
  if (!found) return std::unexpected(std::move(found).error());
  return found->has_value();
}

bool Regex::jit_compiled() const {
  return m_program->jit;
}

std::expected<std::string, RegexError> replace_all(const Regex& regex, std::string_view text,
                                                   std::string_view replacement) {
  std::string out;
  std::size_t copied = 0;  // text before this is in `out` already
  std::size_t search = 0;
  while (search <= text.size()) {
    const std::optional<MatchSpan> match = TRY(regex.find(text, search));
    if (!match) break;
    out.append(text.substr(copied, match->begin - copied)).append(replacement);
    copied = match->end;
    search = match->end;
    if (match->begin == match->end) {
      if (match->end == text.size()) break;
      search = next_start(text, match->end);
    }
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace tolvar::base::regex
