// Fuzzes the command-line parser: NUL bytes split the input into arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "startup/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"varo-installer.exe"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size) args.push_back(current);

  auto r = varo::parse_command_line(args);
  if (r) return 0;
  const auto& exit = r.error();
  if (exit.status == 0) {
    if (exit.to_stderr || exit.text != varo::help_screen("varo-installer.exe")) std::abort();
  } else {
    // Every usage error has the same frame around its first line.
    if (exit.status != 2 || !exit.to_stderr || exit.text.rfind("error: ", 0) != 0) std::abort();
    const std::string tail = "\n\nUsage: varo-installer.exe [OPTIONS]\n\nFor more information, try '--help'.\n";
    if (exit.text.size() < tail.size() || exit.text.compare(exit.text.size() - tail.size(), tail.size(), tail) != 0)
      std::abort();
  }
  return 0;
}
