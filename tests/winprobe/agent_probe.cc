// Probe commands for getting the agent in place: the HTTP client, SHA-256, the download
// stage, placement, enrollment and the service start, each on the real Win32 layer.
#include <cstdio>
#include <string>

#include "core/sha256.h"
#include "install/download/download.h"
#include "install/agent/enrollment.h"
#include "install/transaction/placement.h"
#include "install/service/service_startup.h"
#include "main/console_driver.h"
#include "startup/log.h"
#include "startup/settings.h"
#include "probe.h"

namespace {

using namespace varo;

// Turns a Status into the probe's two outcomes: "OK" with exit 0 when it holds no error, or
// "ERROR" with the error on one line and exit 1. Commands holding an expected of another type pass
// its error through std::unexpected to reach this same output.
int report(const Status& status) {
  if (status) {
    std::printf("OK\n");
    return 0;
  }
  std::printf("ERROR %s\n", status.error().one_line().c_str());
  return 1;
}

}  // namespace

VARO_PROBE_COMMAND(sha256, "sha256 FILE: prints the SHA-256 of the file") {
  // Exit 64 marks a wrong argument count here and in every other command of this file.
  if (args.size() != 1) return 64;
  auto bytes = sys.files.read_file(args[0]);
  if (!bytes) return report(std::unexpected(bytes.error()));
  std::printf("%s\n", sha256_hex(*bytes).c_str());
  return 0;
}

VARO_PROBE_COMMAND(http_get, "http_get URL [TIMEOUT_MS]: one GET; STATUS/REASON/LENGTH/SHA256 or FAILURE lines") {
  if (args.empty() || args.size() > 2) return 64;
  // A second argument is the timeout in milliseconds, read by std::stoll; without it the GET gets
  // 15000 ms.
  auto timeout = std::chrono::milliseconds(args.size() == 2 ? std::stoll(args[1]) : 15000);
  // The probe reads test bodies of a few MB at most; the limit only keeps a runaway one out.
  auto response = sys.http.get(args[0], timeout, "varo-installer/0.1.0", size_t{1} << 30);
  if (!response) {
    // Build and Send get their own words and any other stage prints as "body"; exit 3 keeps a
    // failed transfer apart from the usage code 64, while an HTTP error status still prints STATUS
    // lines and exits 0.
    const char* stage = response.error().stage == HttpFailure::Stage::Build  ? "build"
                        : response.error().stage == HttpFailure::Stage::Send ? "send"
                                                                             : "body";
    std::printf("FAILURE %s\nMESSAGE %s\nDETAIL %s\n", stage, response.error().message.c_str(),
                response.error().detail.c_str());
    return 3;
  }
  std::printf("STATUS %u\nREASON %s\nLENGTH %zu\nSHA256 %s\n", response->status,
              response->reason.c_str(), response->body.size(), sha256_hex(response->body).c_str());
  return 0;
}

// The yardstick of the download benchmark: the same GET through the same client, each piece
// counted and dropped, with neither a hash nor a file behind it.
VARO_PROBE_COMMAND(receive, "receive URL: one GET whose body is only counted; RECEIVED BYTES or FAILURE") {
  if (args.size() != 1) return 64;
  // The sink accepts every head and only adds each piece's size, so memory use does not grow with
  // the body; write returns true for every piece.
  struct Counter final : BodySink {
    uint64_t bytes = 0;
    bool accept(const HttpHead&) override { return true; }
    bool write(std::string_view piece) override {
      bytes += piece.size();
      return true;
    }
  } counter;
  // Ten minutes, against the 15 seconds of http_get, since the bodies measured here are large.
  auto head = sys.http.get_to(args[0], std::chrono::minutes(10), "varo-installer/0.1.0", counter);
  if (!head) {
    std::printf("FAILURE %s\n", head.error().message.c_str());
    return 3;
  }
  std::printf("RECEIVED %llu\n", static_cast<unsigned long long>(counter.bytes));
  return 0;
}

VARO_PROBE_COMMAND(download, "download SERVER_URL: the download stage; its lines, then STAGED PATH SHA or ERROR") {
  if (args.size() != 1) return 64;
  ConsoleProgress progress(sys);
  auto staged = download_agent(sys, progress, args[0]);
  // Flushed before the result line so that whatever is buffered on stdout from the stage comes out
  // ahead of STAGED or ERROR.
  std::fflush(stdout);
  if (!staged) return report(std::unexpected(staged.error()));
  std::printf("STAGED %s %s\n", staged->path.c_str(), staged->sha256.c_str());
  return 0;
}

// Each operation needs its exact count: three arguments for write, copy and rename, two for
// delete; anything else is 64.
VARO_PROBE_COMMAND(file_op, "file_op write|copy|rename|delete ARGS: one WinFiles operation") {
  if (args.size() < 2) return 64;
  const std::string& op = args[0];
  if (op == "write" && args.size() == 3) return report(sys.files.write_file(args[1], args[2]));
  if (op == "copy" && args.size() == 3) return report(sys.files.copy_file(args[1], args[2]));
  if (op == "rename" && args.size() == 3) return report(sys.files.rename_replace(args[1], args[2]));
  if (op == "delete" && args.size() == 2) return report(sys.files.delete_file(args[1]));
  return 64;
}

VARO_PROBE_COMMAND(place, "place SOURCE TARGET [BACKUP]: SOURCE staged beside TARGET and held open as a download is, "
                          "then backup (when given) and placement with retries") {
  if (args.size() < 2 || args.size() > 3) return 64;
  log::setup(sys);
  ConsoleProgress progress(sys);
  auto bytes = sys.files.read_file(args[0]);
  if (!bytes) return report(std::unexpected(bytes.error()));
  // The staged copy sits beside the target, named after it: TARGET "C:\\x\\agent.exe" stages as
  // "C:\\x\\agent.exe.staged".
  const std::string staged_path = args[1] + ".staged";
  auto file = sys.files.create_file(staged_path);
  if (!file) return report(std::unexpected(file.error()));
  if (auto written = (*file)->write(*bytes); !written) return report(written);
  if (auto flushed = (*file)->flush(); !flushed) return report(flushed);
  // The open file moves into StagedBuild, so placement runs while the staged file is still held
  // open, as after a real download.
  StagedBuild staged{staged_path, sha256_hex(*bytes), std::move(*file), std::nullopt, std::nullopt};
  // Without BACKUP the target stands with no backup and a false flag; only a third argument
  // replaces this with a real backup_existing_binary result.
  BinaryBackup backup{args[1], std::nullopt, false, {}};
  if (args.size() == 3) backup = backup_existing_binary(sys, progress, args[1], args[2]);
  auto placed = place_agent_binary(sys, progress, staged, args[1], backup);
  // The staged file is dropped whether placement succeeded or not, before the result is reported.
  staged.drop(sys);
  if (!placed) return report(std::unexpected(placed.error()));
  return report(Status());
}

VARO_PROBE_COMMAND(verify_placed, "verify_placed TARGET SHA256: the placed file against the verified digest") {
  if (args.size() != 2) return 64;
  return report(verify_placed_binary(sys, args[0], args[1]));
}

VARO_PROBE_COMMAND(enroll, "enroll AGENT SERVER KEY MODE: runs the agent's enroll command") {
  if (args.size() != 4) return 64;
  // A MODE that parse_support_mode rejects counts as a usage error, 64.
  auto mode = parse_support_mode(args[3]);
  if (!mode) return 64;
  return report(enroll_agent(sys, args[0], args[1], args[2], *mode));
}

VARO_PROBE_COMMAND(support_mode, "support_mode CONFIG: what the probe of agent.toml reads") {
  if (args.size() != 1) return 64;
  auto mode = read_support_mode_probe(sys, args[0]);
  // The mode comes out in double quotes, or as <nothing> when the reader finds none; exit 0 either
  // way.
  std::printf("%s\n", mode ? ("\"" + *mode + "\"").c_str() : "<nothing>");
  return 0;
}

VARO_PROBE_COMMAND(register_start, "register_start AGENT: registers and starts VaroAgent, then the startup check") {
  if (args.size() != 1) return 64;
  ConsoleProgress progress(sys);
  Status started = register_agent_service(sys, progress, args[0]);
  // The start runs only when registration succeeded, so the first failure is the one reported.
  if (started) started = start_agent_service(sys, progress);
  std::fflush(stdout);
  if (!started) return report(started);
  // An error here means NOT RUNNING and exit 2; a value is an optional pid, printed as "RUNNING
  // 1234" or "RUNNING no pid".
  auto running = check_startup(sys, progress);
  std::fflush(stdout);
  if (!running) {
    std::printf("NOT RUNNING %s\n", running.error().one_line().c_str());
    return 2;
  }
  std::printf("RUNNING %s\n", *running ? std::to_string(**running).c_str() : "no pid");
  return 0;
}
