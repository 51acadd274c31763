// web_fetch_probe: runs the URL parser (base/net) or web_fetch's HTML-to-text conversion over a batch of
// inputs, for the differential tests against Node's URL and against Python's re.
//
//   web_fetch_probe url  < ["http://a/", ...]   prints [{"href":…,"hostname":…} or {"error":…}, ...]
//   web_fetch_probe html < ["<p>x</p>", ...]    prints ["x", ...]
//
// Input and output are one JSON array each, in the same order.

#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/net/url.h"
#include "tools/web_fetch/html_to_text.h"

namespace {

namespace json = tolvar::base::json;
namespace web_fetch = tolvar::tools::web_fetch;

json::Value parse_url(const std::string& text) {
  json::Value out = json::Value::object();
  auto url = tolvar::base::net::parse_url(text);
  if (!url) {
    out["error"] = url.error();
    return out;
  }
  out["href"] = url->href();
  out["hostname"] = url->hostname();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 2 ? argv[1] : "";
  if (mode != "url" && mode != "html") {
    std::cerr << "usage: web_fetch_probe url|html < JSON_ARRAY_OF_STRINGS\n";
    return 2;
  }
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto items = json::parse(input);
  if (!items || !items->is_array()) {
    std::cerr << "stdin is not a JSON array\n";
    return 2;
  }
  json::Value out = json::Value::array();
  for (const json::Value& item : *items) {
    if (!item.is_string()) {
      std::cerr << "every item must be a string\n";
      return 2;
    }
    const std::string& text = item.get_ref<const std::string&>();
    if (mode == "url")
      out.push_back(parse_url(text));
    else
      out.push_back(web_fetch::html_to_text(text));
  }
  std::cout << json::to_json(out) << "\n";
  return 0;
}
