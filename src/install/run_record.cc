/*
 * Writes a run into the installer log. It logs a start record, and a result line that also goes to
 * stdout. Through RecordedProgress it also logs every non-empty progress line after passing that
 * line on to the wrapped sink.
 */
#include "install/run_record.h"

#include <string>

#include "core/text.h"
#include "core/url.h"
#include "startup/log.h"

namespace varo {

void record_run_start(System& sys, const InstallSettings& settings) {
  // Only the enrollment key's length is logged, never its text, and the server URL passes through
  // display_url first.
  log::record("installer run",
              {log::Field::text("version", VARO_VERSION),
               log::Field::text("mode", settings.non_interactive ? "console" : "window"),
               log::Field::text("elevated", sys.host.is_elevated() ? "yes" : "no"),
               log::Field::text("server", display_url(settings.server_url)), log::Field::text("site", settings.site_id),
               log::Field::number("key_length", static_cast<int64_t>(settings.enrollment_key.size()))});
}

void print_result_line(System& sys, std::string_view line) {
  sys.host.write_stdout(std::string(line) + "\n");
  log::record(line);
}

// The line is passed on before it is logged. A text holding several lines becomes one log event
// per non-empty line.
void RecordedProgress::line(std::string_view text) {
  inner_.line(text);
  // One event per line; the empty lines that space the console out carry nothing.
  for (std::string_view one : split_lines(text))
    if (!one.empty()) log::record(one);
}

}  // namespace varo
