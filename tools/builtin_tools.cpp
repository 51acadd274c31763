/*
 * Builds a registry from five file tools, each a class of its own and made anew on every call, so
 * that registries from separate calls share no tool objects.
 */
#include "tools/builtin_tools.h"

#include <memory>

#include "tools/fs_edit_tool.h"
#include "tools/fs_list_tool.h"
#include "tools/fs_read_tool.h"
#include "tools/fs_search_tool.h"
#include "tools/fs_write_tool.h"

namespace tolvar::tools {

ToolRegistry builtin_tools() {
  ToolRegistry registry;
  register_tool(registry, std::make_shared<FsReadTool>());
  register_tool(registry, std::make_shared<FsListTool>());
  register_tool(registry, std::make_shared<FsSearchTool>());
  register_tool(registry, std::make_shared<FsWriteTool>());
  register_tool(registry, std::make_shared<FsEditTool>());
  return registry;
}

}  // namespace tolvar::tools
