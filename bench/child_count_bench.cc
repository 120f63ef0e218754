// Child processes of one run: a fresh install and an update over a running, enrolled agent, on
// the fake Windows of the unit tests, which answers every tool with the real tools' output.
// Each child costs a process start on Windows (PowerShell half a second to a second), so the
// count is the figure to keep small. Prints the counts by program and the update's against its
// goal (at most 20 children, one of them PowerShell); --list prints every command line too.
//   build/native/child_count_bench [--list]
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "core/text.h"
#include "install_machine.h"

namespace {

using varo::testing::InstallMachine;

struct Count {
  std::map<std::string, int> by_program;
  int total = 0;
  bool ok = false;
};

std::string program_name(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  return varo::ascii_lower(slash == std::string::npos ? path : path.substr(slash + 1));
}

Count run(bool update, bool list) {
  InstallMachine m;
  if (update) m.older_agent(true);
  varo::InstallOutcome outcome = m.run();
  Count count;
  count.ok = outcome.if_installed() != nullptr;
  for (const auto& cmd : m.fw.commands) {
    ++count.by_program[program_name(cmd.program)];
    ++count.total;
    if (list) {
      std::string line = "    " + cmd.program;
      for (const auto& arg : cmd.args) line += " " + arg;
      std::printf("%s\n", line.c_str());
    }
  }
  return count;
}

void print(const char* name, const Count& c) {
  std::printf("%s: %d child processes%s\n", name, c.total, c.ok ? "" : " (the run did not install!)");
  for (const auto& [program, n] : c.by_program) std::printf("  %-16s %d\n", program.c_str(), n);
}

}  // namespace

int main(int argc, char** argv) {
  const bool list = argc > 1 && std::strcmp(argv[1], "--list") == 0;
  Count fresh = run(false, list);
  print("fresh install", fresh);
  Count update = run(true, list);
  print("update over a running agent", update);
  std::printf("update: %d children against the goal of 20 (ratio %.2f); %d PowerShell against the goal of 1\n",
              update.total, update.total / 20.0, update.by_program["powershell.exe"]);
  return fresh.ok && update.ok ? 0 : 1;
}
