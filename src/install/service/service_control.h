// install/service: the agent service and the agent's processes, through the Windows tools; knows
// no journal and no download.
//
// The agent service, driven only through sc.exe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/ports.h"

namespace varo {

// The service manager's error numbers the runs decide on (sc.exe ends with them).
inline constexpr uint32_t kServiceAlreadyRunning = 1056;  // ERROR_SERVICE_ALREADY_RUNNING
inline constexpr uint32_t kServiceDoesNotExist = 1060;    // ERROR_SERVICE_DOES_NOT_EXIST
inline constexpr uint32_t kServiceNotActive = 1062;       // ERROR_SERVICE_NOT_ACTIVE
inline constexpr uint32_t kServiceExists = 1073;          // ERROR_SERVICE_EXISTS

// The state word ("RUNNING", "STOPPED", "START_PENDING", ...) or nullopt when the service does
// not exist or sc printed no usable STATE line.
Result<std::optional<std::string>> query_service_state(System& sys, std::string_view name);
// A non-zero PID or nullopt; only a start failure is an error.
Result<std::optional<uint32_t>> query_service_pid(System& sys, std::string_view name);
// Creates or reconfigures the service, without recovery actions: they are set only once the
// build has proved that it runs, or the service manager would restart whatever it finds while
// the run works.
Status register_service_without_recovery(System& sys, std::string_view exe_path, std::string_view name,
                                         std::string_view display_name);
// Restart after 5 s, 5 s, then 10 s; the failure count reset after a day; also after a stop
// with an error. Outcomes are ignored.
void set_recovery_actions(System& sys, std::string_view name);
// Recovery actions as `sc failure` takes them: the reset period and "restart/5000/..." (empty
// for none).
struct RecoveryActions {
  uint32_t reset_seconds = 0;
  std::string actions;
  friend bool operator==(const RecoveryActions&, const RecoveryActions&) = default;
};
// What `sc qfailure` shows of the service's recovery actions; an error where they cannot be read
// (Wine's service manager stores none) or hold what `failure` could not give back as it was (a
// command to run, a restart of the computer with its message).
Result<RecoveryActions> query_recovery_actions(System& sys, std::string_view name);
// Gives the service `actions` back; outcomes are ignored, as for the fixed ones.
void set_recovery_actions(System& sys, std::string_view name, const RecoveryActions& actions);
// "reset=86400;actions=restart/5000" and back: the form a journal keeps them in.
std::string recovery_actions_text(const RecoveryActions& actions);
std::optional<RecoveryActions> parse_recovery_actions_text(std::string_view text);
// No recovery actions (the flag is left as it is); a refusal is logged, never fatal.
void clear_recovery_actions(System& sys, std::string_view name);
Status start_service(System& sys, std::string_view name);
Status stop_service(System& sys, std::string_view name);
// The stop for callers that only need nothing to run: a service that is not started or does not
// exist counts as stopped, and any failure is only `false`.
bool stop_service_if_running(System& sys, std::string_view name);
// Removes the service from the service manager; a service that does not exist is success.
Status delete_service(System& sys, std::string_view name);
// The state word of a service, or nullopt when it does not exist.
using ServiceState = std::optional<std::string>;
struct ServiceWait {
  ServiceState last_state;  // what the last query saw
  bool reached = false;     // whether `reached` accepted it before the limit
};
// Queries the service's state every poll interval until `reached` accepts it or `limit` has
// passed (the state is asked once more at the limit). A failed query, or an error from
// `reached`, ends the wait with that error.
Result<ServiceWait> wait_for_service_state(System& sys, std::string_view name,
                                           std::chrono::milliseconds limit,
                                           const std::function<Result<bool>(const ServiceState&)>& reached);
// Gone or STOPPED.
bool service_stopped(const ServiceState& state);
// The PID (may be none) once the service runs or shows its process; the error names the limit
// and the last state when it did not.
Result<std::optional<uint32_t>> wait_for_service_running(System& sys, std::string_view name);
// Some("RUNNING") / None, the form used in the wait's failure text.
std::string debug_option(const std::optional<std::string>& value);
std::string debug_option(const std::optional<uint32_t>& value);

}  // namespace varo
