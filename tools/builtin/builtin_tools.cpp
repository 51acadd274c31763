#include "tools/builtin/builtin_tools.h"

#include <memory>

#include "tools/fs/fs_edit_tool.h"
#include "tools/fs/fs_list_tool.h"
#include "tools/fs/fs_read_tool.h"
#include "tools/fs/fs_search_tool.h"
#include "tools/fs/fs_write_tool.h"

namespace tolvar::tools {

ToolRegistry builtin_tools() {
  ToolRegistry registry;
  register_tool(registry, std::make_shared<fs::FsReadTool>());
  register_tool(registry, std::make_shared<fs::FsListTool>());
  register_tool(registry, std::make_shared<fs::FsSearchTool>());
  register_tool(registry, std::make_shared<fs::FsWriteTool>());
  register_tool(registry, std::make_shared<fs::FsEditTool>());
  return registry;
}

}  // namespace tolvar::tools
