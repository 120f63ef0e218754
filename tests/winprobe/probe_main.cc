#include <windows.h>

#include <cstdio>

#include "platform/win/win_system.h"
#include "probe.h"

namespace varo::probe {
std::map<std::string, std::pair<std::string, Command>>& Registry::commands() {
  static std::map<std::string, std::pair<std::string, Command>> commands;
  return commands;
}
}  // namespace varo::probe

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.push_back(varo::win::from_wide(argv[i]));
  auto& commands = varo::probe::Registry::commands();
  std::string name = argc > 1 ? varo::win::from_wide(argv[1]) : "";
  auto it = commands.find(name);
  if (it == commands.end()) {
    std::fprintf(stderr, "usage: varo-probe COMMAND ARGS...\n");
    for (auto& [n, entry] : commands) std::fprintf(stderr, "  %s\n", entry.first.c_str());
    return 64;
  }
  return it->second.second(varo::win::win_system(), args);
}
