// Every wait and time limit of the install, in one place: the messages that name a limit are
// built from these values, so a changed limit cannot leave a stale number on the console.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace varo::waits {

using namespace std::chrono_literals;

// How often a service wait asks the service manager.
inline constexpr std::chrono::milliseconds kServicePoll = 500ms;
// A started service must report RUNNING (or show its process) within this.
inline constexpr std::chrono::seconds kServiceStart = 15s;
// The running agent stops for an update within this; a worker that ignores it is ended.
inline constexpr std::chrono::seconds kServiceStopForUpdate = 30s;
// The failed build's service stops before the rollback within this.
inline constexpr std::chrono::seconds kServiceStopForRollback = 15s;
// Ended processes release their files a moment after they are gone.
inline constexpr std::chrono::milliseconds kKilledProcessesSettle = 500ms;

// Placement: attempts and the wait after each failed one (the last too).
inline constexpr uint32_t kPlacementAttempts = 10;
inline constexpr std::chrono::milliseconds kPlacementDelay = 2000ms;

inline constexpr std::chrono::seconds kChecksumTimeout = 15s;
inline constexpr std::chrono::seconds kBuildTimeout = 120s;

// "15 s", as the console messages name a limit.
inline std::string seconds_text(std::chrono::seconds limit) {
  return std::to_string(limit.count()) + " s";
}

}  // namespace varo::waits
