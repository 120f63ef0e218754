/*
 * Holds one process-wide Logger that setup builds and publishes through an atomic pointer; until
 * then every public call does nothing or returns a default. event checks the Filter, replaces the
 * withheld secret in the message and fields, then writes a styled line to standard output and a
 * plain line to the log file. record writes the plain line to the file only. The secret and the
 * file each have their own mutex, so a withhold call never waits on a file write.
 */
#include "startup/log.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "core/locations.h"
#include "core/redact.h"
#include "core/text.h"
#include "startup/log_file.h"

namespace varo::log {

namespace {

// Console styling only: format_line adds these just when `styled`, so the file never contains
// them.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
// Read once, in setup; a value that does not parse falls back to kDefaultFilter without any
// message.
constexpr const char* kEnvVar = "VARO_LOG";
#ifdef VARO_TEST_BUILD
// A build that trusts a test root authority names itself in every run's log, so that a copy
// that escaped the test bed is recognised for what it is.
constexpr std::string_view kBuildNotice = "test build: trusts a test root authority; not for release";
#else
// Empty in a normal build, so setup's empty() check skips the notice line.
constexpr std::string_view kBuildNotice;
#endif

// Ranks are compared with Directive::max_verbosity; "off" is -1, so even Error (0) is dropped
// under it.
int verbosity(Level level) {
  switch (level) {
    case Level::Error: return 0;
    case Level::Warn: return 1;
    case Level::Info: return 2;
    case Level::Debug: return 3;
    case Level::Trace: return 4;
  }
  return 4;
}

// Padded to five characters so messages start in the same column, as in " INFO" beside "DEBUG".
std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// Case is ignored: "WARN" and "warn" both give 1.
std::optional<int> parse_level(std::string_view text) {
  std::string t = ascii_lower(text);
  if (t == "off") return -1;
  if (t == "error") return 0;
  if (t == "warn") return 1;
  if (t == "info") return 2;
  if (t == "debug") return 3;
  if (t == "trace") return 4;
  return std::nullopt;
}

// Accepts "varo_installer::install"; rejects "a b" and "x.y".
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

// A directive's target covers itself and every module below it.
bool target_matches(std::string_view directive, std::string_view target) {
  // Directive "varo_installer" matches "varo_installer" and "varo_installer::install" but not
  // "varo_installerx", because the remainder must start with "::".
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Rounds toward minus infinity: floor_div(-1, 86400) is -1, not 0, so times before 1970 fall on
// the previous day with a non-negative time of day.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Owned through g_logger from setup until reset_for_tests.
struct Logger {
  System* sys = nullptr;
  Filter filter;
  std::unique_ptr<AppendFile> file;
  std::string path;
  std::optional<std::string> data_folder_refusal;
  std::mutex file_lock;
  std::mutex secret_lock;
  std::string secret;
};

// Serialises setup against reset_for_tests; event and record only load g_logger and never take
// this lock.
std::mutex g_install_lock;
std::atomic<Logger*> g_logger{nullptr};

}  // namespace

Field Field::number(std::string name, int64_t value) {
  return Field{std::move(name), Kind::Number, std::to_string(value)};
}
Field Field::text(std::string name, std::string value) {
  return Field{std::move(name), Kind::Text, std::move(value)};
}
Field Field::error(std::string name, const varo::Error& value) {
  return Field{std::move(name), Kind::Error, value.message()};
}
Field Field::error(std::string name, std::string os_error_text) {
  return Field{std::move(name), Kind::Error, std::move(os_error_text)};
}
Field Field::path(std::string name, std::string value) {
  return Field{std::move(name), Kind::Path, std::move(value)};
}

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  size_t start = 0;
  // `<=` lets the item after the last comma be read; setting start to size()+1 ends the loop. In
  // "info,,varo=debug" the empty middle item is skipped, and an empty or all-comma string gives no
  // directives, hence nullopt.
  while (start <= directives.size()) {
    size_t comma = directives.find(',', start);
    std::string_view item = directives.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                     : comma - start);
    start = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      // Only a level stands alone: a misspelt level must not pass as a target name.
      auto level = parse_level(item);
      if (!level) return std::nullopt;
      filter.directives_.push_back({"", *level});
      continue;
    }
    std::string_view target = item.substr(0, eq);
    auto level = parse_level(item.substr(eq + 1));
    if (!level || !valid_target(target)) return std::nullopt;
    filter.directives_.push_back({std::string(target), *level});
  }
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

// With "info,varo_installer=warn", an Info event of target varo_installer::install picks the
// longer directive (1), and 2 > 1 disables it. No matching directive means disabled.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    bool matches = d.target.empty() || target_matches(d.target, target);
    // The longest matching target is the most specific; among equals the later one wins.
    if (matches && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best && verbosity(level) <= best->max_verbosity;
}

std::string format_timestamp(int64_t unix_seconds, uint32_t microseconds) {
  // 86399 gives day 0 and 23:59:59; day 0 comes out below as 1970-01-01, because months are
  // counted from March and January raises the year.
  int64_t days = floor_div(unix_seconds, 86400);
  int64_t secs = unix_seconds - days * 86400;
  // Civil date from a day count (proleptic Gregorian calendar).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;

  char year_text[32];
  // Above 9999 the year gets a "+"; a negative year is zero-padded to four digits after its "-".
  if (year > 9999) std::snprintf(year_text, sizeof year_text, "+%lld", static_cast<long long>(year));
  else if (year < 0) std::snprintf(year_text, sizeof year_text, "-%04lld", static_cast<long long>(-year));
  else std::snprintf(year_text, sizeof year_text, "%04lld", static_cast<long long>(year));
  char rest[128];
  std::snprintf(rest, sizeof rest, "-%02lld-%02lldT%02lld:%02lld:%02lld.%06uZ", static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60),
                static_cast<unsigned>(microseconds % 1000000));
  return std::string(year_text) + rest;
}

std::string format_line(std::optional<int64_t> system_time_ns, Level level, std::string_view message,
                        const std::vector<Field>& fields, bool styled) {
  // A failed clock read still logs the event, under this text.
  std::string time = "<unknown time>";
  if (system_time_ns) {
    // For -1 ns: secs -1 and micros 999999, giving 1969-12-31T23:59:59.999999Z.
    int64_t secs = floor_div(*system_time_ns, 1'000'000'000);
    auto micros = static_cast<uint32_t>((*system_time_ns - secs * 1'000'000'000) / 1000);
    time = format_timestamp(secs, micros);
  }
  std::string line;
  if (styled) line.append(kDim).append(time).append(kReset);
  else line += time;
  line += ' ';
  if (styled) line.append(level_colour(level)).append(level_text(level)).append(kReset);
  else line += level_text(level);
  line += ' ';
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    if (styled) line.append(kItalic).append(f.name).append(kReset).append(kDim).append("=").append(kReset);
    else line.append(f.name).append("=");
    // Only Text values are quoted; numbers, errors and paths are written as they are.
    line += f.kind == Field::Kind::Text ? quoted_for_display(f.value) : f.value;
  }
  line += '\n';
  return line;
}

void setup(System& sys) {
  std::lock_guard install(g_install_lock);
  // A second setup writes to standard error and ends the process with status 1.
  if (g_logger.load()) {
    sys.host.write_stderr("failed to set global default subscriber\n");
    sys.host.exit_process(1);
  }
  auto logger = std::make_unique<Logger>();
  logger->sys = &sys;
  std::optional<Filter> filter;
  if (auto text = sys.host.env(kEnvVar)) filter = Filter::parse(*text);
  // Dereferenced without a check: a kDefaultFilter that failed to parse would be undefined
  // behaviour.
  logger->filter = filter ? std::move(*filter) : *Filter::parse(kDefaultFilter);
  LogFile log_file = open_log_file(sys);
  logger->file = std::move(log_file.file);
  logger->path = log_file.path;
  logger->data_folder_refusal = log_file.refusal;
  // Written directly to the file, bypassing the filter and the console.
  if (!kBuildNotice.empty() && logger->file)
    (void)logger->file->append(format_line(sys.clock.system_time_ns(), Level::Warn, kBuildNotice, {}, false));
  // Published only once complete, so readers of g_logger never see a half-built logger.
  g_logger.store(logger.release());
  // After the store, because warn does nothing before setup; these notes reach both outputs.
  for (const std::string& note : log_file.notes) warn(note);
}

std::optional<std::string> data_folder_refusal() {
  Logger* logger = g_logger.load();
  return logger ? logger->data_folder_refusal : std::nullopt;
}

std::string file_path() {
  Logger* logger = g_logger.load();
  return logger ? logger->path : std::string(where::kInstallerLog);
}

namespace {

// The message and field values with the withheld secret replaced, before any escaping could
// change how its bytes are written.
std::string withheld(Logger& logger, std::string_view message, std::vector<Field>& fields) {
  // Copied under the lock and replaced outside it, so withhold is not held up while fields are
  // rewritten.
  std::string secret;
  {
    std::lock_guard lock(logger.secret_lock);
    secret = logger.secret;
  }
  for (Field& field : fields) field.value = varo::withhold(field.value, secret);
  return varo::withhold(message, secret);
}

}  // namespace

void withhold(std::string secret) {
  Logger* logger = g_logger.load();
  if (!logger) return;
  std::lock_guard lock(logger->secret_lock);
  logger->secret = std::move(secret);
}

void event(Level level, std::string_view target, std::string_view raw_message, std::vector<Field> fields) {
  Logger* logger = g_logger.load();
  // Filtered events return before any redaction or formatting work.
  if (!logger || !logger->filter.enabled(level, target)) return;
  std::string message = withheld(*logger, raw_message, fields);
  System& sys = *logger->sys;
  std::optional<int64_t> now = sys.clock.system_time_ns();
  // The console line is written even without a file, and outside file_lock.
  sys.host.write_stdout(format_line(now, level, message, fields, true));
  if (!logger->file) return;
  std::string line = format_line(now, level, message, fields, false);
  // Keeps concurrent lines whole in the file.
  std::lock_guard lock(logger->file_lock);
  // A write failure is reported on standard error, not returned; event has no way to fail.
  if (auto written = logger->file->append(line); !written)
    sys.host.write_stderr("failed to write to " + logger->path + ": " + written.error().message() + "\n");
}

void record(std::string_view raw_message, std::vector<Field> fields) {
  Logger* logger = g_logger.load();
  // Filtered as an Info event of kInstallTarget; without a file nothing happens at all.
  if (!logger || !logger->file || !logger->filter.enabled(Level::Info, kInstallTarget)) return;
  std::string message = withheld(*logger, raw_message, fields);
  // One event, one line: a multi-line message is joined as a result line is.
  std::string line =
      format_line(logger->sys->clock.system_time_ns(), Level::Info, join_lines(message), fields, false);
  // Unlike event, a failed append is ignored silently.
  std::lock_guard lock(logger->file_lock);
  (void)logger->file->append(line);
}

void warn(std::string_view message, std::vector<Field> fields) {
  event(Level::Warn, kInstallTarget, message, std::move(fields));
}

void reset_for_tests() {
  std::lock_guard install(g_install_lock);
  // Nulls g_logger and deletes the logger, so the next setup passes its already-installed check.
  delete g_logger.exchange(nullptr);
}

}  // namespace varo::log
