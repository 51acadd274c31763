// tolvar-agent: the program.

#include <string_view>
#include <vector>

#include "app/main/embedded_frontend.h"
#include "app/main/program.h"

// Passes the arguments after argv[0], as views into argv, and the embedded front end to
// run_program.
int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return tolvar::app::program::run_program(args, tolvar::app::program::embedded_frontend());
}
