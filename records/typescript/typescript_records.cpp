// Writes the front end's copy of the records (frontend/src/generated/records.ts): a TypeScript type and
// a guard for every record, enumeration and tagged union the page reads or sends, walked from their
// JSON descriptions (base/json/describe.h), so that the page's types and checks follow the core's one
// description. With --check it compares the kept file with what it would write instead.
//
//   typescript_records <file>                         writes the file
//   typescript_records --check <file> <how to write>  fails when the file differs, saying how to write it
//
// Names: a record or union is called as its description calls it ("struct Message" is Message, "struct
// variant AgentEvent::RunStarted" is AgentEventRunStarted, "internally tagged enum Part" is Part); an
// enumeration has no name in its description, so it is written out where it is used, except for those
// the page names (the name_enum calls below). A guard is the type's name with a lower-case first letter.
// The few constants the page shares with the core (the prefix of a channel argument, the size of a page of
// history) are written from the core's.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/json/codec.h"
#include "base/json/describe.h"
#include "base/json/float_codec.h"
#include "base/json/null_as_default.h"
#include "records/agent_event.h"
#include "records/app_info.h"
#include "records/app_settings.h"
#include "records/approval_response.h"
#include "records/channel_argument.h"
#include "records/computer_info.h"
#include "records/estop_event.h"
#include "records/image_input.h"
#include "records/key_status.h"
#include "records/message_page.h"
#include "records/openrouter_key_info.h"
#include "records/price.h"
#include "records/run_status.h"
#include "records/run_watch.h"
#include "records/session_summary.h"
#include "records/usage_summary.h"
#include "records/utc_time.h"

namespace {

namespace json = tolvar::base::json;
namespace records = tolvar::records;

// A TypeScript type expression and the expression of its guard.
struct Shape {
  std::string type;
  std::string guard;
};

std::string ts_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string lower_first(std::string name) {
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

// The TypeScript name of a record or union from the expected text of its description.
std::string name_of(std::string_view expected) {
  for (std::string_view prefix : {"struct variant ", "internally tagged enum ", "struct "}) {
    if (!expected.starts_with(prefix)) continue;
    std::string name;
    for (char c : expected.substr(prefix.size()))
      if (c != ':') name += c;
    return name;
  }
  throw std::runtime_error(fmt::format("no name in the description \"{}\"", expected));
}

bool is_variant_record(std::string_view expected) {
  return expected.starts_with("struct variant ");
}

std::string literal_union(std::span<const std::string_view> names) {
  std::string out;
  for (std::string_view name : names)
    out += (out.empty() ? "" : " | ") + ts_string(name);
  return out;
}

std::string name_list(std::span<const std::string_view> names) {
  std::string out = "[";
  for (std::string_view name : names)
    out += (out.size() == 1 ? "" : ", ") + ts_string(name);
  return out + "]";
}

class TypeScriptWriter {
 public:
  // Gives the enumeration `E` a name of its own in the output.
  template <json::DescribedEnum E>
  void name_enum(std::string name) {
    m_enum_names[std::type_index(typeid(E))] = std::move(name);
  }

  // Writes `T` and everything it uses, under `name` when the description gives it none (a list, a map).
  template <typename T>
  void add(std::string_view alias = {}) {
    Shape shape = of<json::Codec<T>>();
    if (alias.empty()) return;
    declare(std::string(alias), fmt::format("export type {} = {};\n", alias, shape.type),
            fmt::format("export const {}: check.Guard<{}> = {};\n", lower_first(std::string(alias)), alias,
                        shape.guard));
  }

  /// A constant the page shares with the core, after a comment that says what it is.
  void constant(std::string_view comment, const std::string& name, std::string_view value) {
    declare(name, fmt::format("// {}\nexport const {} = {};\n", comment, name, value), "");
  }

  std::string text() const {
    std::string out =
        "// Written by records/typescript from the records' JSON descriptions (base/json/describe.h); do "
        "not\n"
        "// edit. Every type is the JSON form the core writes; every guard checks a value against it.\n"
        "import * as check from \"../recordCheck\";\n"
        "import type { Json } from \"../recordCheck\";\n";
    for (const std::string& declaration : m_declarations)
      out += "\n" + declaration;
    return out;
  }

 private:
  template <typename C>
  Shape of() {
    return shape(static_cast<const C*>(nullptr));
  }

  Shape shape(const json::Codec<bool>*) { return {"boolean", "check.boolean"}; }
  Shape shape(const json::Codec<std::string>*) { return {"string", "check.string"}; }
  Shape shape(const json::Codec<double>*) { return {"number", "check.number"}; }
  Shape shape(const json::Codec<float>*) { return {"number", "check.number"}; }
  Shape shape(const json::Codec<json::Value>*) { return {"Json", "check.json"}; }

  template <typename Int, const char* Name>
  Shape shape(const json::IntegerCodec<Int, Name>*) {
    return {"number", std::is_signed_v<Int> ? "check.integer" : "check.count"};
  }

  template <typename Inner>
  Shape shape(const json::OptionalCodec<Inner>*) {
    Shape inner = of<Inner>();
    return {inner.type + " | null", "check.nullable(" + inner.guard + ")"};
  }

  template <typename Inner>
  Shape shape(const json::NullAsDefaultCodec<Inner>*) {
    return of<Inner>();
  }

  template <typename Inner>
  Shape shape(const json::SequenceCodec<Inner>*) {
    Shape inner = of<Inner>();
    bool simple = inner.type.find_first_of(" &|") == std::string::npos;
    return {simple ? inner.type + "[]" : "(" + inner.type + ")[]", "check.array(" + inner.guard + ")"};
  }

  template <typename K, typename Inner>
  Shape shape(const json::MapCodec<K, Inner>*) {
    Shape value = of<Inner>();
    if constexpr (std::is_same_v<K, std::string>) {
      return {"{ [key: string]: " + value.type + " }", "check.dictionary(" + value.guard + ")"};
    } else {
      Shape key = of<json::Codec<K>>();
      return {"{ [key in " + key.type + "]?: " + value.type + " }",
              "check.keyedBy(" + key.guard + ", " + value.guard + ")"};
    }
  }

  template <typename C>
  requires json::WritesWireForm<C> Shape shape(const C*) { return of<json::Codec<typename C::Wire>>(); }

  template <typename E>
  Shape shape(const json::EnumCodec<E>*) {
    constexpr auto names = json_enum(json::Tag<E>{}).names;
    Shape written{literal_union(names), "check.oneOf(" + name_list(names) + ")"};
    auto named = m_enum_names.find(std::type_index(typeid(E)));
    if (named == m_enum_names.end()) return written;
    const std::string& name = named->second;
    if (!m_declared.contains(name)) {
      declare(name, fmt::format("export type {} = {};\n", name, written.type),
              fmt::format("export const {0}Names = {1} as const;\nexport const {0}: check.Guard<{2}> = "
                          "check.oneOf({0}Names);\n",
                          lower_first(name), name_list(names), name));
    }
    return {name, lower_first(name)};
  }

  template <typename T>
  Shape shape(const json::RecordCodec<T>*) {
    constexpr auto desc = json_record(json::Tag<T>{});
    std::string name = name_of(desc.expected);
    std::string guard = lower_first(name);
    if (m_declared.contains(name)) return {name, guard};
    if (m_writing.contains(name)) return {name, "check.later(() => " + guard + ")"};
    m_writing.insert(name);
    std::string members;
    std::string checks;
    if (is_variant_record(desc.expected)) {
      auto found = m_variant_tags.find(name);
      if (found == m_variant_tags.end())
        throw std::runtime_error(fmt::format("the variant {} is used outside its union", name));
      const auto& [tag, tag_name] = found->second;
      members += fmt::format("  {}: {};\n", tag, ts_string(tag_name));
      checks += fmt::format("  {}: check.literal({}),\n", tag, ts_string(tag_name));
    }
    json::walk_fields(desc, [&](auto, const auto& field) {
      using C = typename std::remove_cvref_t<decltype(field)>::codec;
      std::string key(field.name);
      if (field.when_absent == json::WhenAbsent::Omit) {
        // Left out when it holds nothing: the member is missing rather than null.
        Shape present = optional_inner(static_cast<const C*>(nullptr));
        members += fmt::format("  {}?: {};\n", key, present.type);
        checks += fmt::format("  {}: check.optional({}),\n", key, present.guard);
      } else {
        Shape member = of<C>();
        members += fmt::format("  {}: {};\n", key, member.type);
        checks += fmt::format("  {}: {},\n", key, member.guard);
      }
    });
    std::string type = members.empty() ? fmt::format("export type {} = Record<string, never>;\n", name)
                                       : fmt::format("export interface {} {{\n{}}}\n", name, members);
    declare(name, type,
            fmt::format("export const {}: check.Guard<{}> = check.record<{}>({}, {{\n{}}});\n", guard, name,
                        name, ts_string(name), checks));
    m_writing.erase(name);
    return {name, guard};
  }

  // The value of an optional field that is left out when absent.
  template <typename Inner>
  Shape optional_inner(const json::OptionalCodec<Inner>*) {
    return of<Inner>();
  }
  Shape optional_inner(const void*) {
    throw std::runtime_error("a field left out when absent must be optional");
  }

  template <typename U>
  Shape shape(const json::UnionCodec<U>*) {
    using Codec = json::UnionCodec<U>;
    constexpr auto desc = Codec::kDesc;
    std::string name = name_of(desc.expected);
    std::string guard = lower_first(name);
    if (m_declared.contains(name)) return {name, guard};
    if (m_writing.contains(name)) return {name, "check.later(() => " + guard + ")"};
    m_writing.insert(name);
    std::vector<std::string> types;
    std::string checks;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (alternative<std::variant_alternative_t<I, typename Codec::Variant>>(desc.tag, desc.names[I], types,
                                                                           checks),
       ...);
    }
    (std::make_index_sequence<Codec::N>{});
    std::string type = fmt::format("export type {} =\n", name);
    for (const std::string& t : types)
      type += "  | " + t + "\n";
    type.back() = ';';
    type += '\n';
    declare(name, type,
            fmt::format("export const {}: check.Guard<{}> = check.taggedUnion<{}>({}, {}, {{\n{}}});\n",
                        guard, name, name, ts_string(name), ts_string(desc.tag), checks));
    m_writing.erase(name);
    return {name, guard};
  }

  // One alternative of a union: a record of its own ("struct variant U::A") carries the tag among its
  // members; a record that stands alone elsewhere too (ToolCall in Part) is the tag beside its members.
  template <typename A>
  void alternative(std::string_view tag, std::string_view tag_name, std::vector<std::string>& types,
                   std::string& checks) {
    constexpr auto expected = json_record(json::Tag<A>{}).expected;
    if (is_variant_record(expected))
      m_variant_tags[name_of(expected)] = {std::string(tag), std::string(tag_name)};
    Shape shape = of<json::Codec<A>>();
    if (is_variant_record(expected))
      types.push_back(shape.type);
    else
      types.push_back(fmt::format("({{ {}: {} }} & {})", tag, ts_string(tag_name), shape.type));
    checks += fmt::format("  {}: {},\n", tag_name, shape.guard);
  }

  void declare(const std::string& name, const std::string& type, const std::string& guard) {
    if (!m_declared.insert(name).second)
      throw std::runtime_error(fmt::format("two descriptions are named {}", name));
    m_declarations.push_back(type + guard);
  }

  std::map<std::type_index, std::string> m_enum_names;
  std::map<std::string, std::pair<std::string, std::string>> m_variant_tags;
  std::set<std::string> m_declared;
  std::set<std::string> m_writing;
  std::vector<std::string> m_declarations;
};

// What the page reads and sends, and the enumerations it names.
std::string write_records() {
  TypeScriptWriter ts;
  ts.name_enum<records::ProviderId>("ProviderId");
  ts.name_enum<records::CostSource>("CostSource");
  ts.name_enum<records::Role>("Role");
  ts.name_enum<records::PermissionClass>("PermissionClass");
  ts.name_enum<records::BudgetScope>("BudgetScope");
  ts.name_enum<records::BudgetLevel>("BudgetLevel");
  ts.name_enum<records::SoftAction>("SoftAction");
  ts.name_enum<records::ProviderErrorKind::Code>("ProviderErrorKind");
  ts.name_enum<records::Capability>("Capability");
  ts.name_enum<records::GlobalMode>("GlobalMode");
  ts.name_enum<records::ToolRule>("ToolRule");
  ts.name_enum<records::VaultState>("VaultState");
  ts.name_enum<records::SessionPlatform>("SessionPlatform");
  ts.name_enum<records::SupportLevel>("SupportLevel");

  // The replies of the commands.
  ts.add<records::AppInfo>();
  ts.add<records::AppSettings>();
  ts.add<records::KeyStatus>("KeyStatus");
  ts.add<records::KeyPresence>();
  ts.add<records::ModelListing>();
  ts.add<records::SessionSummary>();
  ts.add<records::Message>();
  ts.add<records::UsageSummary>();
  ts.add<records::DailyCost>();
  ts.add<records::ComputerInfoReply>();
  ts.add<records::VaultState>();
  ts.add<records::OpenRouterKeyInfo>();
  // The events of a run, of the run watch and of the application.
  ts.add<records::AgentEvent>();
  ts.add<records::RunWatchMessage>();
  ts.add<records::RunStatus>();
  ts.add<records::EstopEvent>();
  // What the page sends.
  ts.add<records::ApprovalResponse>();
  ts.add<records::ImageInput>();
  ts.add<records::ChainEntry>();
  // How a channel is written among a command's arguments.
  ts.constant("A per-call channel among a command's arguments: this prefix, then the channel's number.",
              "channelArgumentPrefix", ts_string(records::kChannelArgumentPrefix));
  ts.constant("The most messages one page of a chat's history (load_session) may ask for.", "maxMessagePage",
              std::to_string(records::kMaxMessagePage));
  return ts.text();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string text;
  try {
    text = write_records();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "typescript_records: %s\n", error.what());
    return 1;
  }
  if (args.size() == 3 && args[0] == "--check") {
    if (read_file(args[1]) == text) return 0;
    std::fprintf(stderr,
                 "%s differs from what the records' descriptions give (or is missing): write it again with\n"
                 "  %s\n",
                 args[1].c_str(), args[2].c_str());
    return 1;
  }
  if (args.size() != 1) {
    std::fprintf(stderr,
                 "usage: typescript_records <file> | typescript_records --check <file> <how to write it>\n");
    return 2;
  }
  std::ofstream out(args[0], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "typescript_records: cannot write %s\n", args[0].c_str());
    return 1;
  }
  return 0;
}
