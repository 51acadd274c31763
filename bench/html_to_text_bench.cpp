// html_to_text on hostile pages: linear time, against the same steps run as plain PCRE2 replacements.
//
// The adversarial page is elements that never close: script elements opened with long runs of
// attributes, and "<br", "<div" and "<p" tags whose ">" comes only with the next script, with no
// closing tag anywhere. Run as the pattern by a backtracking engine, the first step tries every script
// against the whole rest of the page: quadratic (PCRE2's interpreter takes about 0.85 s on 128 KiB,
// Python's re 1.3 s). PCRE2's JIT happens to avoid the rescans on this page (its early-fail
// optimisation), but the JIT is not there on every machine; html_to_text runs the step as a scanner that
// gives up once for good, whatever the engine. Timed here in the same run:
//   - BM_HtmlToText/adversarial at 256 KiB to 2 MiB, with the complexity fitted (expected: O(N));
//   - BM_Patterns/adversarial, the first three steps as patterns through base/regex's replace_all (JIT),
//     at 16 to 128 KiB;
//   - BM_HtmlToText/ordinary, a 2 MiB page of ordinary markup, for scale.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVAR_BUILD_BENCHMARKS=ON
//   cmake --build build/bench --target bench_html_to_text && build/bench/bench/bench_html_to_text

#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>

#include "base/regex/regex.h"
#include "tools/web_fetch/html_to_text.h"

namespace {

namespace regex = tolvar::base::regex;
using tolvar::tools::web_fetch::html_to_text;

std::string adversarial_page(std::size_t bytes) {
  const std::string unit =
      "<script type=\"text/javascript\" data-a=\"aaaaaaaaaaaaaaaa\" data-b='bbbbbbbbbbbbbbbb' c=3 d=4 e=5>"
      "var x = 1; <br class=x data-x=1 data-y=2 <div class=\"a b c\" id=y <p id=z lang=en text ";
  std::string page;
  page.reserve(bytes + unit.size());
  while (page.size() < bytes)
    page += unit;
  page.resize(bytes);
  return page;
}

std::string ordinary_page(std::size_t bytes) {
  const std::string unit =
      "<div class=\"post\"><h2>Title &amp; more</h2>\n<p>Some text with <a href=\"/x\">a link</a>, "
      "<b>bold</b> and&nbsp;an entity.</p><ul><li>one</li><li>two</li></ul>\n"
      "<script>var x = 1 < 2 && 3 > 2;</script><style>.a{color:red}</style></div>\n\n";
  std::string page;
  page.reserve(bytes + unit.size());
  while (page.size() < bytes)
    page += unit;
  return page;
}

// The first three steps as the patterns themselves (the rest is the same in both and linear).
std::string patterns_directly(const std::string& page) {
  static const regex::Regex hidden = *regex::Regex::compile(
      "(?is)<(script|style|noscript|head|svg|template)\\b.*?"
      "</(script|style|noscript|head|svg|template)\\s*>");
  static const regex::Regex line_breaks =
      *regex::Regex::compile("(?i)<(br|/p|/div|/li|/h[1-6]|/tr|/section|/article)\\b[^>]*>");
  static const regex::Regex tags = *regex::Regex::compile("(?s)<[^>]*>");
  std::string text = regex::replace_all(hidden, page, "").value_or(page);
  text = regex::replace_all(line_breaks, text, "\n").value_or(text);
  return regex::replace_all(tags, text, "").value_or(text);
}

void BM_HtmlToText_Adversarial(benchmark::State& state) {
  const std::string page = adversarial_page(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(html_to_text(page));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HtmlToText_Adversarial)
    ->Name("BM_HtmlToText/adversarial")
    ->RangeMultiplier(2)
    ->Range(256 << 10, 2 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_Patterns_Adversarial(benchmark::State& state) {
  const std::string page = adversarial_page(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(patterns_directly(page));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Patterns_Adversarial)
    ->Name("BM_Patterns/adversarial")
    ->RangeMultiplier(2)
    ->Range(16 << 10, 128 << 10)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_HtmlToText_Ordinary(benchmark::State& state) {
  const std::string page = ordinary_page(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(html_to_text(page));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HtmlToText_Ordinary)
    ->Name("BM_HtmlToText/ordinary")
    ->Arg(2 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
