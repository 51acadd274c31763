/*
 * Fills a registry with newly made shared objects, one file tool per definition in a fixed list
 * and then the web fetch tool, and returns it by value.
 */
#include "tools/builtin/builtin_tools.h"

#include <memory>

#include "tools/fs/file_tool.h"
#include "tools/fs/fs_edit_tool.h"
#include "tools/fs/fs_list_tool.h"
#include "tools/fs/fs_read_tool.h"
#include "tools/fs/fs_search_tool.h"
#include "tools/fs/fs_write_tool.h"
#include "tools/web_fetch/web_fetch_tool.h"

namespace tolvar::tools {

ToolRegistry builtin_tools() {
  ToolRegistry registry;
  // The definitions are listed by pointer, and one FileTool class serves all five.
  for (const fs::FileToolDefinition* tool :
       {&fs::kFsRead, &fs::kFsList, &fs::kFsSearch, &fs::kFsWrite, &fs::kFsEdit})
    register_tool(registry, std::make_shared<fs::FileTool>(*tool));
  register_tool(registry, std::make_shared<web_fetch::WebFetchTool>());
  return registry;
}

}  // namespace tolvar::tools
