// Feeds arbitrary tool output and exit codes to the readers of sc.exe, tasklist, powershell and
// taskkill output, and arbitrary arguments to the command-line quoting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/command_line.h"
#include "core/text.h"
#include "install/transaction/diagnostics.h"
#include "main/console_driver.h"
#include "install/service/process_control.h"
#include "install/service/service_control.h"

namespace {

// Every tool answers with the same scripted output; nothing else of the machine is touched.
class ScriptedMachine final : public varo::Processes, public varo::Files, public varo::Http,
                              public varo::Clock, public varo::Host, public varo::CodeSigning,
                              public varo::Registry {
 public:
  // The same output is given back to every run_command, whatever the program or arguments.
  varo::CommandOutput answer;
  // When set, every command fails to start, which exercises the callers' start-failure paths.
  bool start_fails = false;
  // Virtual time: it moves only through sleep, so waits and timeouts are measured without real
  // delay.
  std::chrono::nanoseconds now{0};

  varo::Result<varo::CommandOutput> run_command(std::string_view, const std::vector<std::string>&,
                                                uint32_t) override {
    if (start_fails) return varo::fail("program not found");
    return answer;
  }
  varo::Status spawn_command(std::string_view, const std::vector<std::string>&, uint32_t) override { return {}; }
  // All file, registry and HTTP operations fail, so the readers under test see only the scripted
  // tool output.
  varo::Result<varo::FileInfo> metadata(std::string_view) override { return varo::fail("no"); }
  varo::Result<std::string> read_file(std::string_view) override { return varo::fail("no"); }
  varo::Status write_file(std::string_view, std::string_view) override { return varo::fail("no"); }
  varo::Result<std::unique_ptr<varo::ReadableFile>> open_read(std::string_view) override { return varo::fail("no"); }
  varo::Result<std::unique_ptr<varo::AppendFile>> open_append(std::string_view) override { return varo::fail("no"); }
  varo::Result<std::unique_ptr<varo::WritableFile>> create_file(std::string_view) override { return varo::fail("no"); }
  varo::Result<std::vector<std::string>> list_files(std::string_view) override { return varo::fail("no"); }
  varo::Status copy_file(std::string_view, std::string_view) override { return varo::fail("no"); }
  varo::Status rename_replace(std::string_view, std::string_view) override { return varo::fail("no"); }
  varo::Status delete_file(std::string_view) override { return varo::fail("no"); }
  varo::Status hard_link(std::string_view, std::string_view) override { return varo::fail("no"); }
  varo::Status create_directories(std::string_view) override { return varo::fail("no"); }
  varo::Status remove_directory(std::string_view) override { return varo::fail("no"); }
  varo::Status delete_at_restart(std::string_view) override { return varo::fail("no"); }
  varo::Status restrict_to_administrators(std::string_view) override { return varo::fail("no"); }
  varo::Result<varo::EntryOwner> owner_of(std::string_view) override { return varo::fail("no"); }
  varo::Status move_aside(std::string_view, std::string_view) override { return varo::fail("no"); }
  varo::Result<std::unique_ptr<varo::AppendFile>> open_private_append(std::string_view) override {
    return varo::fail("no");
  }
  std::expected<varo::HttpHead, varo::HttpFailure> get_to(std::string_view, std::chrono::milliseconds,
                                                          std::string_view, varo::BodySink&) override {
    return std::unexpected(varo::HttpFailure{});
  }
  std::chrono::nanoseconds monotonic_now() override { return now; }
  std::optional<int64_t> system_time_ns() override { return std::nullopt; }
  // Sleeping advances the virtual clock at once. A polling loop therefore runs its full length
  // instantly, and the clock shows how long it would have waited.
  void sleep(std::chrono::milliseconds d) override { now += d; }
  bool is_elevated() override { return true; }
  // Any attempt to exit the process counts as a finding.
  [[noreturn]] void exit_process(int) override { std::abort(); }
  varo::Result<std::string> own_executable_path() override { return std::string("C:\\x.exe"); }
  uint32_t process_id() override { return 1; }
  std::string temp_directory() override { return "C:\\Temp"; }
  std::string system_directory() override { return "C:\\Windows\\system32"; }
  std::vector<uint32_t> ancestor_process_ids() override { return {}; }
  varo::ElevatedRun run_elevated(std::string_view, const std::vector<std::string>&, bool) override {
    return {};
  }
  varo::Result<bool> hold_machine_lock(std::string_view) override { return true; }
  std::optional<std::string> env(std::string_view) override { return std::nullopt; }
  varo::Result<std::string> program_data_directory() override { return std::string("C:\\ProgramData"); }
  varo::Status replace_machine_key(std::string_view, const std::vector<varo::RegistryValue>&) override {
    return varo::fail("no");
  }
  varo::Status delete_machine_key(std::string_view) override { return varo::fail("no"); }
  varo::Result<varo::EntrySecurity> security_of(std::string_view) override { return varo::fail("no"); }
  varo::Result<bool> create_protected_directory(std::string_view) override { return varo::fail("no"); }
  varo::Result<std::unique_ptr<varo::WritableFile>> create_new_file(std::string_view) override { return varo::fail("no"); }
  varo::Result<std::vector<std::string>> list_entries(std::string_view) override { return varo::fail("no"); }
  varo::Result<std::string> read_private_file(std::string_view) override { return varo::fail("no"); }
  varo::Result<std::unique_ptr<varo::HeldFolder>> create_held_private_folder(std::string_view) override {
    return varo::fail("no");
  }
  void write_stdout(std::string_view) override {}
  void write_stderr(std::string_view) override {}
  varo::Result<std::unique_ptr<varo::ReadableFile>> open_own_image() override { return varo::fail("no"); }
  varo::Result<varo::Pkcs7Signer> pkcs7_signer(std::string_view) override { return varo::fail("no"); }
  varo::Result<bool> verify_p256_signature(std::string_view, std::string_view, std::string_view) override {
    return false;
  }
};


// Aborting is how libFuzzer records a failed property.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte is consumed as the selector, so the tool's output is everything after it.
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  ScriptedMachine m;
  varo::System sys{m, m, m, m, m, m, m};
  // First byte: the exit code class; the rest: standard output, a NUL, standard error.
  static constexpr uint32_t kCodes[] = {0, 1, 5, 128, 1056, 1060, 1062, 1073, 0xFFFFFFFFu};
  // There are nine codes. For example, data[0] = 10 gives 10 % 9 = 1, so the exit code is 1.
  m.answer.exit_code = kCodes[data[0] % std::size(kCodes)];
  // 0xFF also maps to a code (255 % 9 = 3, which is 128), but that code is unused because the
  // start fails.
  m.start_fails = data[0] == 0xFF;
  // For input "ab\0cd\0e", stdout is "ab" and stderr is "cd\0e", since only the first NUL splits.
  // With no NUL, everything goes to stdout and stderr is empty.
  size_t split = input.find('\0');
  m.answer.stdout_bytes = std::string(input.substr(0, split));
  m.answer.stderr_bytes = split == std::string_view::npos ? "" : std::string(input.substr(split + 1));

  std::string decoded = varo::decode_output(m.answer.stdout_bytes);
  check(varo::is_utf8(decoded));

  // The answer is checked only when a state was both returned without error and present.
  if (auto state = varo::query_service_state(sys, "VaroAgent"); state && *state) {
    check(!state->value().empty() && varo::is_utf8(**state));
  }
  if (auto pid = varo::query_service_pid(sys, "VaroAgent"); pid && *pid) check(**pid != 0);
  if (auto pid = varo::query_service_pid_wmi(sys, "VaroAgent"); pid && *pid) check(**pid != 0);
  (void)varo::find_processes_by_image(sys, "varo-agent.exe");
  (void)varo::kill_process_tree(sys, 4242);
  (void)varo::start_service(sys, "VaroAgent");
  (void)varo::stop_service(sys, "VaroAgent");
  (void)varo::register_service_without_recovery(sys, "C:\\Program Files\\Varo\\varo-agent.exe", "VaroAgent",
                                                "Varo Agent Service");
  varo::set_recovery_actions(sys, "VaroAgent");
  (void)varo::stop_service_if_running(sys, "VaroAgent");
  std::set<uint32_t> killed;
  varo::ConsoleProgress progress(sys);
  // killed collects the process ids already handled within this run.
  varo::force_kill(sys, progress, killed, 4242, "fuzz");
  check(varo::is_utf8(varo::run_for_diagnostics(sys, "cmd.exe", "/C", "x")));
  // The wait must end within its 15 s on the virtual clock whatever the tool says.
  auto waited = varo::wait_for_service_running(sys, "VaroAgent");
  // 16 s leaves one second of slack over the 15 s wait, to cover a final sleep step that
  // overshoots the limit.
  check(m.now <= std::chrono::seconds(16));
  (void)waited;

  // Quoting arbitrary bytes never drops any of them (the round trip through the C runtime's
  // parser is proven by the unit tests and under Wine).
  std::vector<std::string> args = {m.answer.stdout_bytes, m.answer.stderr_bytes};
  std::string line = varo::build_command_line("probe.exe", args);
  // The bound 11 is probe.exe's nine characters plus two more, one per argument, and each
  // argument's bytes must all be present.
  check(line.size() >= 11 + args[0].size() + args[1].size());
  return 0;
}
