// The installer log: structured events written to the console (ANSI styled) and appended to
// C:\ProgramData\Varo\installer.log, under a level filter read from VARO_LOG.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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
// One INFO event of target varo_installer::install written to the log file only, not to the
// console: what a run printed, kept for support to read after the fact. Never fails; does
// nothing before setup or when the filter drops it.
void record(std::string_view message, std::vector<Field> fields = {});
// From now on every event shows the enrollment key's placeholder wherever these bytes would
// appear, in its message and its fields, on both outputs. An empty secret withholds nothing.
void withhold(std::string secret);

// The log file's path, shown to users after a failed run.
// The path of the file this run logs to (where::kInstallerLog for an elevated run, a file in
// the user's temporary folder for one that hands over); where::kInstallerLog before setup.
std::string file_path();

// Set up by an elevated run whose data folder could be neither trusted nor replaced: what is
// wrong with it. Such a run stops before the machine lock and before any change.
std::optional<std::string> data_folder_refusal();

// Tests only: drops the installed logger so the next setup() can install another.
void reset_for_tests();

// ---- the pieces below are what setup() and event() are made of; exposed for the tests.

// Directives "level" (every target) or "target=level" (targets starting with that module path),
// separated by commas; empty items are skipped. Levels: trace, debug, info, warn, error, off
// (any case). Among directives of equal specificity the later one wins.
class Filter {
 public:
  // nullopt when any directive is invalid or there is none.
  static std::optional<Filter> parse(std::string_view directives);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int max_verbosity;   // -1: off; 0 error ... 4 trace
  };
  std::vector<Directive> directives_;
};

// "2024-03-01T09:15:42.123456Z" (UTC); years beyond four digits get a sign.
std::string format_timestamp(int64_t unix_seconds, uint32_t microseconds);
// One whole line, ending in "\n"; ANSI styling for the console when `styled`.
std::string format_line(std::optional<int64_t> system_time_ns, Level level, std::string_view message,
                        const std::vector<Field>& fields, bool styled);

}  // namespace varo::log
