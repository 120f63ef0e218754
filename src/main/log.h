// The installer log: structured events written to the console (ANSI styled) and appended to
// C:\ProgramData\Varo\installer.log, under a level filter read from VARO_LOG.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/ports.h"

namespace varo::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  enum class Kind { Number, Text, Error, Path };
  std::string name;
  Kind kind = Kind::Text;
  std::string value;

  static Field number(std::string name, int64_t value);
  static Field text(std::string name, std::string value);
  // Written as the error's outermost message only.
  static Field error(std::string name, const varo::Error& value);
  static Field error(std::string name, std::string os_error_text);
  static Field path(std::string name, std::string value);
};

inline constexpr const char* kInstallTarget = "varo_installer::install";
inline constexpr const char* kDefaultFilter = "info,varo_installer=info";

// Builds the filter and the two outputs and installs the logger process-wide. Called once at
// start-up, before the command line is parsed. The System must outlive the logger.
void setup(System& sys);

// Raises one event at WARN with target varo_installer::install. Never fails; does nothing
// before setup.
void warn(std::string_view message, std::vector<Field> fields = {});
void event(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields = {});

// The log file's path, shown to users after a failed run.
inline constexpr const char* kLogFilePath = R"(C:\ProgramData\Varo\installer.log)";

// Tests only: drops the installed logger so the next setup() can install another.
void reset_for_tests();

}  // namespace varo::log
