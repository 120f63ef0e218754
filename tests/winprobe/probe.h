// varo-probe.exe: a test driver that runs one layer of the real Win32 build on command, so the
// end-to-end tests can prove it under Wine. Each *_probe.cc file registers its commands:
//   VARO_PROBE_COMMAND(run, "run PROGRAM ARGS...: ...") { ...; return 0; }
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ports.h"

namespace varo::probe {

using Command = std::function<int(System& sys, const std::vector<std::string>& args)>;

struct Registry {
  static std::map<std::string, std::pair<std::string, Command>>& commands();
};

struct Registrar {
  Registrar(const char* name, const char* help, Command command) {
    Registry::commands()[name] = {help, std::move(command)};
  }
};

}  // namespace varo::probe

#define VARO_PROBE_CAT2(a, b) a##b
#define VARO_PROBE_CAT(a, b) VARO_PROBE_CAT2(a, b)
#define VARO_PROBE_COMMAND(name, help)                                                        \
  static int probe_##name(varo::System& sys, const std::vector<std::string>& args);          \
  static varo::probe::Registrar VARO_PROBE_CAT(probe_reg_, name)(#name, help, probe_##name); \
  static int probe_##name([[maybe_unused]] varo::System& sys,                               \
                          [[maybe_unused]] const std::vector<std::string>& args)
