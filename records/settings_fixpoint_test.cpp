// Randomized round trips of every settings record: a random record written, read back in both ways
// of reading and written again gives the same record and the same text; the same record encoded in
// a random equivalent form (array or object, members shuffled or left at their defaults, unknown
// members, enumerations as single-member objects, other escapes and number layouts, white space)
// reads back to the same record.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/text/utf8.h"
#include "records/app_settings.h"
#include "records/model_caps.h"

namespace json = tolvar::base::json;
namespace records = tolvar::records;

namespace {

// A fixed seed repeats the same rounds on every run with one build. The engine's raw output is set
// by the C++ standard, but the distributions are not, so another standard library may draw other
// records from it.
constexpr std::uint64_t kSeed = 0x70617661'72000001;
// An upper bound: the test's loop stops after the first round that fails.
constexpr int kRounds = 300;

// --- Random values -----------------------------------------------------------------------------

class Random {
 public:
  explicit Random(std::uint64_t seed) : m_rng(seed) {}

  // Uniform over 0 to n - 1. n must be at least 1, because 0 would wrap n - 1 to the largest
  // 64-bit value.
  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(m_rng);
  }
  bool coin(double p = 0.5) { return std::bernoulli_distribution(p)(m_rng); }

  /// An unsigned integer of `bits` width, often at its edges.
  std::uint64_t uint(int bits) {
    // 64 bits needs its own case, since shifting a 64-bit value by 64 is undefined. For 8 bits the
    // shift gives 256 - 1 = 255.
    const std::uint64_t max =
        bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
    switch (below(4)) {
      case 0:
        return 0;
      case 1:
        return max;
      case 2:
        // The mask keeps small values within narrow widths: for 8 bits, 999 & 255 gives 231.
        return below(1000) & max;
      default:
        return std::uniform_int_distribution<std::uint64_t>(0, max)(m_rng);
    }
  }

  double real() {
    // Five equal draws for four branches: the default branch takes two of them, so two values in
    // five are raw bit patterns.
    switch (below(5)) {
      case 0:
        return static_cast<double>(below(1000));
      case 1:
        // Numbers with up to two decimals and either sign, as 12345 gives 123.45 or -123.45.
        return static_cast<double>(below(100000)) / 100.0 * (coin() ? 1 : -1);
      case 2: {
        // Values that number writers tend to get wrong: negative zero, a sum that needs 17 digits
        // (0.30000000000000004), the smallest subnormal and the largest finite double.
        const double edges[] = {0.0, -0.0, 1e-7, 0.1 + 0.2, 1e16, 5e-324, 1.7976931348623157e308, -2.5e-300};
        return edges[below(std::size(edges))];
      }
      default:
        while (true) {
          // Any 64 random bits are taken as a double, which reaches every exponent. Infinities and
          // NaN are drawn again, because JSON has no number for them.
          std::uint64_t bits = m_rng();
          double d;
          std::memcpy(&d, &bits, sizeof d);
          if (std::isfinite(d)) return d;
        }
    }
  }

  /// Well-formed UTF-8 text mixing ASCII, characters that need escapes and multi-byte characters.
  std::string text(std::size_t max_length = 10) {
    // Holds characters that must be escaped, control characters with and without a short escape,
    // and the last code point of each UTF-8 length: 0x7f, 0x7ff, 0xffff and 0x10ffff. Surrogates
    // must stay out, as well-formed UTF-8 cannot carry them.
    static constexpr char32_t kPool[] = {U'"',  U'\\',  U'/',   U'\b',  U'\f',   U'\n',   U'\r', U'\t',
                                         0x00,  0x01,   0x1f,   0x7f,   U' ',    U':',    U'.',  0xe9,
                                         0x7ff, 0x4e2d, 0xfffd, 0xffff, 0x1f600, 0x10ffff};
    std::string out;
    // Counts code points, not bytes: ten of them can take up to 40 bytes.
    std::size_t length = below(max_length + 1);
    for (std::size_t i = 0; i < length; ++i) {
      char32_t cp = coin(0.6) ? static_cast<char32_t>(U'a' + below(26)) : kPool[below(std::size(kPool))];
      tolvar::base::text::append_utf8(out, cp);
    }
    return out;
  }

  template <typename E>
  E pick(std::size_t count) {
    // Right only while the enumerators run from 0 to count - 1 without gaps. An enumerator added
    // at the end is never drawn until the callers raise their count.
    return static_cast<E>(below(count));
  }

 private:
  std::mt19937_64 m_rng;
};

records::ProviderSettings random_provider_settings(Random& r) {
  // Values are matched to fields by position. The first and last are both bool, so swapping those
  // fields in the record would still compile and mix them up here.
  return {r.coin(), r.coin() ? std::optional(r.text()) : std::nullopt, r.coin()};
}

records::ChainEntry random_chain_entry(Random& r) {
  return {r.pick<records::ProviderId>(5), r.text()};
}

records::ApprovalPolicy random_policy(Random& r) {
  records::ApprovalPolicy p;
  p.global = r.pick<records::GlobalMode>(3);
  // The start value is drawn once, so the loop adds up to four rules; a repeated tool name
  // overwrites the earlier rule and leaves fewer.
  for (std::size_t i = r.below(5); i > 0; --i)
    p.per_tool[r.text(6)] = r.pick<records::ToolRule>(4);
  for (std::size_t i = r.below(4); i > 0; --i)
    p.allowlisted_domains.push_back(r.text());
  p.hard_guard_enabled = r.coin();
  for (std::size_t i = r.below(4); i > 0; --i)
    p.always_allow.push_back({r.text(), r.text()});
  // Sometimes repeats the first rule at the end, so a reader or writer that dropped duplicates
  // from the list would be noticed.
  if (!p.always_allow.empty() && r.coin(0.3)) p.always_allow.push_back(p.always_allow.front());
  return p;
}

records::Budget random_budget(Random& r) {
  records::Budget b;
  b.scope = r.pick<records::BudgetScope>(6);
  if (r.coin()) b.provider = r.pick<records::ProviderId>(5);
  b.hard_usd = r.real();
  // Half of the budgets get the default 80, since only a field at its default may be left out of
  // an equivalent form; a random real would hardly ever hit it.
  b.soft_pct = r.coin() ? 80.0 : r.real();
  b.action_on_soft = r.pick<records::SoftAction>(3);
  b.enabled = r.coin();
  return b;
}

records::FallbackConfig random_fallback(Random& r) {
  records::FallbackConfig f;
  for (std::size_t i = r.below(6); i > 0; --i)
    f.chain.push_back(random_chain_entry(r));
  f.downgrade_on_soft = r.coin();
  f.fallback_on_error = r.coin();
  f.openrouter_server_fallback = r.coin();
  f.openrouter_cheapest = r.coin();
  f.deny_data_collection = r.coin();
  f.next_on_moderation = r.coin();
  return f;
}

records::ComputerConfig random_computer(Random& r) {
  // Often the defaults, so the forms that leave them out are exercised.
  records::ComputerConfig c;
  if (r.coin(0.3)) return c;
  // Each field is changed only half of the time, so a record usually mixes defaults with other
  // values. A switch keeps its default in three cases out of four, as the second coin may land on
  // it too.
  if (r.coin()) c.enabled = r.coin();
  if (r.coin()) c.step_mode = r.coin();
  if (r.coin()) c.settle_ms = r.uint(64);
  if (r.coin()) c.max_long_edge = static_cast<std::uint32_t>(r.uint(32));
  if (r.coin()) c.jpeg_quality = static_cast<std::uint8_t>(r.uint(8));
  if (r.coin()) c.png = r.coin();
  if (r.coin()) c.monitor = r.uint(64);
  if (r.coin()) c.confirm_each_action = r.coin();
  if (r.coin()) c.takeover_guard = r.coin();
  if (r.coin()) c.takeover_px = static_cast<std::uint32_t>(r.uint(32));
  if (r.coin()) {
    // The drawn names must replace the list that a new config starts with, not follow it. The
    // result may also be empty.
    c.sensitive_windows.clear();
    for (std::size_t i = r.below(4); i > 0; --i)
      c.sensitive_windows.push_back(r.text());
  }
  return c;
}

records::ShellConfig random_shell(Random& r) {
  records::ShellConfig s;
  if (r.coin(0.3)) return s;
  if (r.coin()) s.enabled = r.coin();
  // The two timeouts are drawn independently, so the default may exceed the maximum: the round
  // trip is about reading and writing, not about sensible values.
  if (r.coin()) s.default_timeout_s = r.uint(64);
  if (r.coin()) s.max_timeout_s = r.uint(64);
  if (r.coin()) s.output_cap_bytes = r.uint(64);
  if (r.coin()) s.default_cwd = r.text();
  return s;
}

records::AppSettings random_settings(Random& r) {
  records::AppSettings s = records::AppSettings::defaults(r.text());
  // One record in five stays as defaults() built it, apart from the random argument, so the
  // shipped shape is covered as well.
  if (r.coin(0.2)) return s;
  // The containers that defaults() may have filled are emptied before they get random content,
  // here and below.
  s.providers.clear();
  for (records::ProviderId id : records::kAllProviders)
    if (r.coin()) s.providers[id] = random_provider_settings(r);
  s.approvals = random_policy(r);
  s.budgets.clear();
  for (std::size_t i = r.below(7); i > 0; --i)
    s.budgets.push_back(random_budget(r));
  s.fallback = random_fallback(r);
  s.workspace_roots.clear();
  for (std::size_t i = r.below(4); i > 0; --i)
    s.workspace_roots.push_back(r.text());
  s.max_steps = static_cast<std::uint32_t>(r.uint(32));
  s.max_tokens = static_cast<std::uint32_t>(r.uint(32));
  s.computer = random_computer(r);
  s.shell = random_shell(r);
  if (r.coin()) s.estop_hotkey = r.text();
  return s;
}

// Each field ends up absent or holding a value, and a present false must stay distinct from an
// absent one.
records::ModelCaps random_caps(Random& r) {
  records::ModelCaps c;
  if (r.coin()) c.tools = r.coin();
  if (r.coin()) c.vision = r.coin();
  if (r.coin()) c.context = r.uint(64);
  return c;
}

// --- Equivalent forms --------------------------------------------------------------------------

/// Writes values in a random form that every reader must take as the same value.
class Forms {
 public:
  // Shares the generator that makes the records, so records and forms draw from one sequence and
  // an extra draw in either changes everything after it.
  explicit Forms(Random& r) : m_r(r) {}

  // White space between tokens, empty in 85 of 100 calls. It must never be put inside a string or
  // a number.
  std::string ws() {
    static constexpr const char* kSpaces[] = {" ", "\n", "\t", "\r\n", "  "};
    return m_r.coin(0.15) ? kSpaces[m_r.below(std::size(kSpaces))] : "";
  }

  std::string boolean(bool v) { return v ? "true" : "false"; }
  std::string uint(std::uint64_t v) { return std::to_string(v); }

  std::string real(double v) {
    // The shortest form, or 17 significant digits (exponents, no fraction for whole numbers). A negative
    // zero keeps its fraction: -0 is the integer 0.
    if (v == 0 && std::signbit(v)) return json::to_json(v);
    // Seventeen significant digits identify any double: 0.1 becomes 0.10000000000000001 and still
    // reads back as 0.1. 80 becomes the bare integer 80, which the reader must accept for a real
    // field.
    return m_r.coin() ? json::to_json(v) : fmt::format("{:.17g}", v);
  }

  std::string text(const std::string& utf8) {
    std::string out = "\"";
    for (std::size_t i = 0; i < utf8.size();) {
      auto [cp, length] = decode(utf8, i);
      // The raw bytes are a view of a temporary string that lives only until this call ends, so
      // append_escaped may copy them but not keep the view.
      append_escaped(out, cp, utf8.substr(i, length));
      i += length;
    }
    return out + "\"";
  }

  std::string opt_text(const std::optional<std::string>& v) { return v ? text(*v) : "null"; }

  template <typename E>
  std::string name(E value) {
    std::string quoted = "\"" + std::string(json::enum_name(value)) + "\"";
    // In three cases out of ten the name becomes the only member of an object with a null value,
    // which must read as the same enumerator.
    if (m_r.coin(0.7)) return quoted;
    return "{" + ws() + quoted + ws() + ":" + ws() + "null" + ws() + "}";
  }

  template <typename T, typename F>
  std::string list(const std::vector<T>& values, F&& element) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i)
      out += (i ? "," : "") + ws() + element(values[i]) + ws();
    return out + "]";
  }

  template <typename K, typename V, typename FK, typename FV>
  std::string map(const std::map<K, V>& values, FK&& key, FV&& value) {
    std::vector<std::string> members;
    for (const auto& [k, v] : values)
      members.push_back(ws() + key(k) + ws() + ":" + ws() + value(v) + ws());
    // Shuffling is harmless because map keys are distinct: no member can override another,
    // whatever their order.
    shuffle(members);
    return "{" + join(members) + "}";
  }

  /// A record: an array of its fields (trailing defaults left out at random) or an object (members
  /// shuffled, defaults and absent optionals left out at random, unknown members added).
  class Record {
   public:
    // Fields must be added in the order in which the codec lists them. The array form carries no
    // names, so only the position says which field a value belongs to.
    explicit Record(Forms& forms) : m_f(forms) {}
    Record& required(std::string_view name, std::string text) {
      return add(name, std::move(text), false, false);
    }
    /// A field that may be missing from the object form only when its value is absent.
    Record& optional(std::string_view name, std::string text, bool absent) {
      // In the array form the null has to stay even for an absent value, hence the false for the
      // array.
      return add(name, std::move(text), absent, false);
    }
    /// A field that may be missing from both forms when it holds its default.
    Record& defaulted(std::string_view name, std::string text, bool is_default) {
      return add(name, std::move(text), is_default, is_default);
    }

    std::string done() {
      Random& r = m_f.m_r;
      // About a third of the records take the array form. It gets no unknown members, since an
      // extra element has no name by which a reader could tell it from a field.
      if (r.coin(0.35)) {
        std::size_t keep = m_members.size();
        // Only fields at the end can go, as a gap would shift the later values. A Budget whose
        // last three fields hold their defaults may shrink to three elements; hard_usd is required
        // and stops the loop, so a null provider before it stays.
        while (keep > 0 && m_members[keep - 1].omit_from_array && r.coin(0.7))
          --keep;
        std::vector<std::string> elements;
        for (std::size_t i = 0; i < keep; ++i)
          elements.push_back(m_f.ws() + m_members[i].text + m_f.ws());
        return "[" + join(elements) + "]";
      }
      std::vector<std::string> members;
      for (const Member& m : m_members) {
        // Names identify the members here, so any field at its default may be missing, not just
        // the last ones.
        if (m.omit_from_object && r.coin(0.5)) continue;
        members.push_back(m_f.ws() + "\"" + std::string(m.name) + "\"" + m_f.ws() + ":" + m_f.ws() + m.text +
                          m_f.ws());
      }
      // Adds up to two members that match no field. The reader has to skip their values whole,
      // however they are nested.
      for (std::size_t i = r.below(3); i > 0; --i)
        members.push_back(fmt::format("\"unknown_{}\":{}", r.below(1000), m_f.junk(3)));
      // Comes after the unknown members are added, so that they also land between and before the
      // real fields.
      m_f.shuffle(members);
      return "{" + join(members) + "}";
    }

   private:
    struct Member {
      std::string_view name;
      std::string text;
      // True when a missing member reads as this same value, so the object form may drop it.
      bool omit_from_object;
      // True when the element may be cut from the end of the array form.
      bool omit_from_array;
    };
    // Returns the record itself so that the fields can be chained in one expression ending in
    // done().
    Record& add(std::string_view name, std::string text, bool omit_from_object, bool omit_from_array) {
      m_members.push_back({name, std::move(text), omit_from_object, omit_from_array});
      return *this;
    }
    Forms& m_f;
    std::vector<Member> m_members;
  };

  Record record() { return Record(*this); }

  /// Any well-formed JSON value, for members that name no field.
  std::string junk(int depth) {
    // At depth 0 only the five scalar cases can be drawn, which ends the recursion: junk(3) nests
    // containers at most three deep.
    switch (m_r.below(depth > 0 ? 7 : 5)) {
      case 0:
        return "null";
      case 1:
        return boolean(m_r.coin());
      case 2:
        return real(m_r.real());
      case 3:
        return text(m_r.text());
      case 4:
        // Reaches -0 and numbers as low as -18446744073709551615, far below the signed 64-bit
        // range, which must not upset the reader even in a value it skips.
        return "-" + uint(m_r.uint(64));
      case 5: {
        std::vector<std::string> elements;
        for (std::size_t i = m_r.below(3); i > 0; --i)
          elements.push_back(junk(depth - 1));
        return "[" + join(elements) + "]";
      }
      default: {
        std::vector<std::string> members;
        for (std::size_t i = m_r.below(3); i > 0; --i)
          members.push_back(fmt::format("\"k{}\":{}", i, junk(depth - 1)));
        return "{" + join(members) + "}";
      }
    }
  }

 private:
  static std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i)
      out += (i ? "," : "") + parts[i];
    return out;
  }

  void shuffle(std::vector<std::string>& parts) {
    // A Fisher-Yates shuffle from the end: with three parts, i = 3 swaps the last with one of 0 to
    // 2, then i = 2 swaps the middle with 0 or 1. A part may be swapped with itself, so every
    // order is possible.
    for (std::size_t i = parts.size(); i > 1; --i)
      std::swap(parts[i - 1], parts[m_r.below(i)]);
  }

  // The code point at `i` of well-formed UTF-8 and its length in bytes.
  static std::pair<char32_t, std::size_t> decode(const std::string& s, std::size_t i) {
    // The cast to unsigned matters: where char is signed, bytes from 0x80 up would be negative and
    // pass the first comparison as ASCII.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (byte(0) < 0x80) return {byte(0), 1};
    // The lead byte gives the length and the top bits, each following byte six more. For U+00E9
    // the bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9 with length 2. Nothing is checked, so the
    // index must be at the start of a character.
    if (byte(0) < 0xE0) return {((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F), 2};
    if (byte(0) < 0xF0) return {((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3};
    return {((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F),
            4};
  }

  void append_u_escape(std::string& out, unsigned unit) {
    // Four digits hold a unit up to 0xFFFF, so larger code points must be split first. Readers
    // have to accept the hex digits in either case.
    out += m_r.coin() ? fmt::format("\\u{:04x}", unit) : fmt::format("\\u{:04X}", unit);
  }

  void append_escaped(std::string& out, char32_t cp, std::string_view raw) {
    // A quote or a backslash can never be copied raw, as it would end the string or start an
    // escape; both branches therefore escape it.
    if (cp == U'"' || cp == U'\\') {
      if (m_r.coin(0.8)) {
        out += '\\';
        out += static_cast<char>(cp);
      } else {
        append_u_escape(out, cp);
      }
      return;
    }
    // JSON forbids raw control characters in strings. Those with a short escape use it half of the
    // time; the others, such as 0x01, go straight to the numeric escape.
    if (cp < 0x20) {
      static constexpr std::pair<char32_t, char> kShort[] = {
          {U'\b', 'b'}, {U'\f', 'f'}, {U'\n', 'n'}, {U'\r', 'r'}, {U'\t', 't'}};
      for (auto [c, letter] : kShort) {
        if (c == cp && m_r.coin()) {
          out += '\\';
          out += letter;
          return;
        }
      }
      append_u_escape(out, cp);
      return;
    }
    // Escaping a slash is allowed but not required, so when the coin fails it goes on as an
    // ordinary character.
    if (cp == U'/' && m_r.coin(0.3)) {
      out += "\\/";
      return;
    }
    if (m_r.coin(0.85)) {
      out += raw;
      return;
    }
    if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      // Beyond 0xFFFF a code point becomes a surrogate pair. For U+1F600, subtracting 0x10000
      // leaves 0xF600: its upper ten bits 0x3D give D83D and its lower ten bits 0x200 give DE00.
      // The high half must come first.
      append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
      append_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }

  Random& m_r;
};

// Each record in a random equivalent form. Which fields are required, optional or defaulted, and
// their defaults, are written out here from the settings' documented reading rules.

std::string form(Forms& f, const records::ProviderSettings& v) {
  // The last argument says whether the value is the default: a switch passed as it is defaults to
  // true, as attribution does here, and a negated one defaults to false.
  return f.record()
      .required("enabled", f.boolean(v.enabled))
      .defaulted("base_url", f.opt_text(v.base_url), !v.base_url)
      .defaulted("attribution", f.boolean(v.attribution), v.attribution)
      .done();
}

std::string form(Forms& f, const records::AlwaysAllow& v) {
  return f.record().required("tool", f.text(v.tool)).required("key", f.text(v.key)).done();
}

std::string form(Forms& f, const records::ApprovalPolicy& v) {
  // The text of each field is built before the record decides whether to keep it, so a field that
  // is dropped has still used up its random draws.
  return f.record()
      .required("global", f.name(v.global))
      .defaulted("per_tool",
                 f.map(
                     v.per_tool, [&](const std::string& k) { return f.text(k); },
                     [&](records::ToolRule rule) { return f.name(rule); }),
                 v.per_tool.empty())
      .defaulted("allowlisted_domains",
                 f.list(v.allowlisted_domains, [&](const std::string& d) { return f.text(d); }),
                 v.allowlisted_domains.empty())
      .defaulted("hard_guard_enabled", f.boolean(v.hard_guard_enabled), v.hard_guard_enabled)
      .defaulted("always_allow",
                 f.list(v.always_allow, [&](const records::AlwaysAllow& a) { return form(f, a); }),
                 v.always_allow.empty())
      .done();
}

std::string form(Forms& f, const records::Budget& v) {
  // A required field between defaulted ones limits what the array form can drop, so this order
  // matters as much as the flags.
  return f.record()
      .required("scope", f.name(v.scope))
      .defaulted("provider", v.provider ? f.name(*v.provider) : "null", !v.provider)
      .required("hard_usd", f.real(v.hard_usd))
      .defaulted("soft_pct", f.real(v.soft_pct), v.soft_pct == 80.0)
      .defaulted("action_on_soft", f.name(v.action_on_soft),
                 v.action_on_soft == records::SoftAction::WarnAndDowngrade)
      .defaulted("enabled", f.boolean(v.enabled), v.enabled)
      .done();
}

std::string form(Forms& f, const records::ChainEntry& v) {
  return f.record().required("provider", f.name(v.provider)).required("model", f.text(v.model)).done();
}

std::string form(Forms& f, const records::FallbackConfig& v) {
  // chain is required, so an empty chain must still be written as an empty array.
  return f.record()
      .required("chain", f.list(v.chain, [&](const records::ChainEntry& e) { return form(f, e); }))
      .defaulted("downgrade_on_soft", f.boolean(v.downgrade_on_soft), v.downgrade_on_soft)
      .defaulted("fallback_on_error", f.boolean(v.fallback_on_error), v.fallback_on_error)
      .defaulted("openrouter_server_fallback", f.boolean(v.openrouter_server_fallback),
                 v.openrouter_server_fallback)
      .defaulted("openrouter_cheapest", f.boolean(v.openrouter_cheapest), !v.openrouter_cheapest)
      .defaulted("deny_data_collection", f.boolean(v.deny_data_collection), !v.deny_data_collection)
      .defaulted("next_on_moderation", f.boolean(v.next_on_moderation), v.next_on_moderation)
      .done();
}

std::string form(Forms& f, const records::ComputerConfig& v) {
  const records::ComputerConfig d;
  // The numbers repeat the record's defaults and must follow them. If settle_ms came to default to
  // 700, a 700 would be written out each time and a drawn 600, when left out, would read back as
  // 700.
  return f.record()
      .defaulted("enabled", f.boolean(v.enabled), v.enabled)
      .defaulted("step_mode", f.boolean(v.step_mode), v.step_mode)
      .defaulted("settle_ms", f.uint(v.settle_ms), v.settle_ms == 600)
      .defaulted("max_long_edge", f.uint(v.max_long_edge), v.max_long_edge == 1280)
      .defaulted("jpeg_quality", f.uint(v.jpeg_quality), v.jpeg_quality == 80)
      .defaulted("png", f.boolean(v.png), !v.png)
      .defaulted("monitor", f.uint(v.monitor), v.monitor == 0)
      .defaulted("confirm_each_action", f.boolean(v.confirm_each_action), !v.confirm_each_action)
      .defaulted("takeover_guard", f.boolean(v.takeover_guard), v.takeover_guard)
      .defaulted("takeover_px", f.uint(v.takeover_px), v.takeover_px == 8)
      .defaulted("sensitive_windows",
                 f.list(v.sensitive_windows, [&](const std::string& s) { return f.text(s); }),
                 v.sensitive_windows == records::default_sensitive_windows())
      .done();
}

std::string form(Forms& f, const records::ShellConfig& v) {
  return f.record()
      .defaulted("enabled", f.boolean(v.enabled), v.enabled)
      .defaulted("default_timeout_s", f.uint(v.default_timeout_s), v.default_timeout_s == 60)
      .defaulted("max_timeout_s", f.uint(v.max_timeout_s), v.max_timeout_s == 600)
      .defaulted("output_cap_bytes", f.uint(v.output_cap_bytes), v.output_cap_bytes == 65536)
      .defaulted("default_cwd", f.opt_text(v.default_cwd), !v.default_cwd)
      .done();
}

std::string form(Forms& f, const records::AppSettings& v) {
  // Each nested record picks its own form, so an object may hold arrays and the reverse. Provider
  // ids are quoted directly instead of going through name(), because a JSON member name must be a
  // string and cannot be an object.
  return f.record()
      .required("providers",
                f.map(
                    v.providers,
                    [&](records::ProviderId id) { return "\"" + std::string(json::enum_name(id)) + "\""; },
                    [&](const records::ProviderSettings& p) { return form(f, p); }))
      .required("approvals", form(f, v.approvals))
      .required("budgets", f.list(v.budgets, [&](const records::Budget& b) { return form(f, b); }))
      .required("fallback", form(f, v.fallback))
      .required("workspace_roots", f.list(v.workspace_roots, [&](const std::string& s) { return f.text(s); }))
      .required("max_steps", f.uint(v.max_steps))
      .required("max_tokens", f.uint(v.max_tokens))
      .defaulted("computer", form(f, v.computer), v.computer == records::default_computer_config())
      .defaulted("shell", form(f, v.shell), v.shell == records::ShellConfig{})
      .defaulted("estop_hotkey", f.text(v.estop_hotkey), v.estop_hotkey == "Ctrl+Alt+Shift+X")
      .done();
}

std::string form(Forms& f, const records::ModelCaps& v) {
  // With nothing known, the object form may shrink to no members at all, while the array form
  // still has three nulls.
  return f.record()
      .optional("tools", v.tools ? f.boolean(*v.tools) : "null", !v.tools)
      .optional("vision", v.vision ? f.boolean(*v.vision) : "null", !v.vision)
      .optional("context", v.context ? f.uint(*v.context) : "null", !v.context)
      .done();
}

std::string form(Forms& f, const records::LearnedCapsMap& v) {
  return f.map(
      v, [&](const std::string& k) { return f.text(k); },
      [&](const records::ModelCaps& c) { return form(f, c); });
}

// --- The checks --------------------------------------------------------------------------------

/// The canonical text reads back to `value` in both ways and is written again unchanged; the other
/// form `alternative` reads back to `value` in both ways.
template <typename T>
void expect_round_trip(const T& value, const std::string& alternative) {
  const std::string text = json::to_json(value);
  SCOPED_TRACE("canonical: " + text);
  // from_stored reads the text directly, while from_value further down reads a tree parsed from
  // it; the two must agree.
  auto from_text = json::from_stored<T>(text);
  // A failed ASSERT leaves only this helper, not the test that called it, which is why the test's
  // loop asks HasFailure().
  ASSERT_TRUE(from_text) << from_text.error().text();
  EXPECT_TRUE(*from_text == value);
  // Comparing the text catches what == lets pass: 0.0 == -0.0 is true, but a lost sign shows in
  // the written number.
  EXPECT_EQ(json::to_json(*from_text), text);
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  auto from_arg = json::from_value<T>(*parsed);
  ASSERT_TRUE(from_arg) << from_arg.error().message;
  EXPECT_TRUE(*from_arg == value);

  SCOPED_TRACE("alternative: " + alternative);
  auto other = json::from_stored<T>(alternative);
  ASSERT_TRUE(other) << other.error().text();
  // Equal canonical text is enough here, since that text has just been shown to read back to the
  // value.
  EXPECT_EQ(json::to_json(*other), text);
  auto other_parsed = json::parse(alternative);
  ASSERT_TRUE(other_parsed) << other_parsed.error().text();
  auto other_arg = json::from_value<T>(*other_parsed);
  ASSERT_TRUE(other_arg) << other_arg.error().message;
  EXPECT_EQ(json::to_json(*other_arg), text);
}

}  // namespace

TEST(SettingsRoundTrip, RandomRecordsReachAFixpointInEveryForm) {
  // Must be declared before the forms, which keep a reference to it.
  Random r(kSeed);
  Forms f(r);
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE(fmt::format("round {} of seed {:#x}", round, kSeed));
    const records::AppSettings settings = random_settings(r);
    // Whole settings come first, then each part as a document of its own in a freshly drawn form,
    // so a codec that fails inside the settings can also be seen failing alone.
    expect_round_trip(settings, form(f, settings));
    for (const auto& [id, provider] : settings.providers)
      expect_round_trip(provider, form(f, provider));
    expect_round_trip(settings.approvals, form(f, settings.approvals));
    for (const auto& allow : settings.approvals.always_allow)
      expect_round_trip(allow, form(f, allow));
    for (const auto& budget : settings.budgets)
      expect_round_trip(budget, form(f, budget));
    expect_round_trip(settings.fallback, form(f, settings.fallback));
    for (const auto& entry : settings.fallback.chain)
      expect_round_trip(entry, form(f, entry));
    expect_round_trip(settings.computer, form(f, settings.computer));
    expect_round_trip(settings.shell, form(f, settings.shell));

    records::LearnedCapsMap caps;
    // Up to three entries; a key drawn twice keeps only the later caps.
    for (std::size_t i = r.below(4); i > 0; --i)
      caps[r.text(8)] = random_caps(r);
    expect_round_trip(caps, form(f, caps));
    for (const auto& [key, entry] : caps)
      expect_round_trip(entry, form(f, entry));
    // Learned caps also have their own pair of write and parse functions, which must return the
    // same map.
    auto stored = records::parse_learned_caps(records::write_learned_caps(caps));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, caps);
  }
}
