#include "base/regex/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cassert>
#include <utility>

#include <fmt/format.h>

namespace tolvar::base::regex {

// The compiled code with the limits its searches run under. Immutable once built, so shared freely.
struct Regex::Program {
  Program(pcre2_code* compiled, const RegexOptions& options)
      : code(compiled), match_limit(options.match_limit), depth_limit(options.depth_limit) {}
  ~Program() { pcre2_code_free(code); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pcre2_code* code;
  std::uint32_t match_limit;
  std::uint32_t depth_limit;
  bool jit = false;
};

namespace {

// Unicode classes and case folding; ill-formed UTF-8 in a subject is a barrier instead of an error;
// "$" means the very end; "\C" could split a character, so it is refused.
constexpr std::uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;

std::string error_text(int code) {
  std::array<PCRE2_UCHAR, 256> buffer{};
  const int length = pcre2_get_error_message(code, buffer.data(), buffer.size());
  if (length < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
}

RegexError match_failed(int code) {
  return {RegexError::Kind::MatchFailed, error_text(code)};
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
  pcre2_match_context* context() { return m_context; }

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

std::expected<std::optional<MatchSpan>, RegexError> Regex::find(std::string_view text,
                                                                std::size_t start) const {
  assert(start <= text.size() && "search start beyond the end of the text");
  Scratch& scratch = thread_scratch();
  if (!scratch.ready()) return std::unexpected(match_failed(PCRE2_ERROR_NOMEMORY));
  pcre2_set_match_limit(scratch.context(), m_program->match_limit);
  pcre2_set_depth_limit(scratch.context(), m_program->depth_limit);

  const int rc =
      pcre2_match(m_program->code, bytes_of(text), text.size(), start, 0, scratch.data(), scratch.context());
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<MatchSpan>();
  // 0 means the match data had no room for capture groups; the whole match is still there.
  if (rc < 0) return std::unexpected(match_failed(rc));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(scratch.data());
  return std::optional<MatchSpan>(MatchSpan{ovector[0], ovector[1]});
}

bool Regex::jit_compiled() const {
  return m_program->jit;
}

}  // namespace tolvar::base::regex
