// The two steps of the agent's configuration, each with its do, its undo and its commit: the
// enrolled agent.toml set aside for a fresh enrollment (ConfigSetAside), and the new build's
// enrollment, which writes agent.toml (Enrolling).
#pragma once

#include <string_view>

#include "core/error.h"
#include "install/progress.h"
#include "install/transaction/journal.h"
#include "install/transaction/step_records.h"
#include "platform/ports.h"
#include "startup/settings.h"

namespace varo {

// Sets an existing agent.toml aside so the agent enrolls afresh, reports one line when it did,
// and says what it did with it.
Result<ConfigSetAside> prepare_agent_config(System& sys, ProgressSink& progress);
// The configuration stage: agent.toml set aside (journaled first, with where it goes and then
// whether there was one), right before the enrollment, so that the service could start the new
// build without a configuration only while the enrollment runs.
Status set_config_aside(System& sys, ProgressSink& progress, Journal& journal);
// The enrollment stage: the placed build's `enroll` (journaled first), which writes agent.toml.
Status enroll_placed_build(System& sys, ProgressSink& progress, Journal& journal, const InstallSettings& settings);

}  // namespace varo
