// Replacing the agent binary: backup, copy with retries, move-replace fallback, and the check
// that what landed in place is the build that was verified.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "install/progress.h"
#include "install/step_records.h"
#include "platform/ports.h"

namespace varo {

// Renames an existing target to the backup (replacing an older backup) and says what it did.
// Never fails: a failed rename is a WARN event and the copy that follows overwrites the old
// target instead.
BinaryBackup backup_existing_binary(System& sys, ProgressSink& progress, std::string_view target,
                                    std::string_view backup);
// Copies over the destination up to `attempts` times, waiting `delay` after every failure
// (the last too). The first failure also appends a diagnostics block to the installer log.
Status copy_with_retries(System& sys, ProgressSink& progress, std::string_view source,
                         std::string_view destination, uint32_t attempts,
                         std::chrono::milliseconds delay);
// The same loop with a rename that replaces the destination.
Status move_with_retries(System& sys, ProgressSink& progress, std::string_view source,
                         std::string_view destination, uint32_t attempts,
                         std::chrono::milliseconds delay);
// Copy with retries, then move-replace with retries; the combined error if both give up.
// `backup` is what the backup step did to the target before.
Result<BinaryPlacement> place_agent_binary(System& sys, ProgressSink& progress,
                                           std::string_view source, std::string_view target,
                                           const BinaryBackup& backup);
// Removes a placed file that is not the verified download: the service still points at the
// target and would start whatever stays there at the next boot. The backup is the undo's to put
// back, once.
void discard_placed_binary(System& sys, const BinaryPlacement& placement);
// Reads the placed file back and compares its SHA-256 with the digest of the verified
// download, so that nothing swapped in between the check and the run gets executed.
Status verify_placed_binary(System& sys, std::string_view target, std::string_view expected_sha256);

// A delay as the log messages show it: "2s", "500ms", "1.5s".
std::string delay_text(std::chrono::milliseconds delay);

}  // namespace varo
