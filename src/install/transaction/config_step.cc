#include "install/transaction/config_step.h"

#include <string>

#include "core/locations.h"
#include "install/agent/enrollment.h"
#include "install/transaction/walk_context.h"
#include "startup/log.h"

namespace varo {

namespace key = journal_key;

Result<ConfigSetAside> prepare_agent_config(System& sys, ProgressSink& progress) {
  ConfigSetAside done{where::kAgentToml, std::nullopt, false};
  if (!sys.files.metadata(done.config)) {
    // A run that ended between setting the configuration aside and the new build's start left
    // the enrolled configuration only under the set-aside name: it is this run's to put back.
    if (sys.files.metadata(where::kAgentTomlSetAside)) done.moved_to = where::kAgentTomlSetAside;
    return done;
  }
  if (sys.files.metadata(where::kAgentTomlSetAside)) {
    // An earlier run died after its enrollment wrote a configuration: the one set aside is what
    // the device was enrolled with, and the newer one is that run's, dropped like any other.
    if (auto removed = sys.files.delete_file(done.config); !removed)
      return fail(std::move(removed.error()).context("removing stale config " + done.config));
  } else if (auto moved = sys.files.rename_replace(done.config, where::kAgentTomlSetAside); !moved) {
    // Set aside, not deleted: a failed update puts the enrolled configuration back, so that a
    // rotated or revoked site key cannot take an enrolled device offline.
    return fail(std::move(moved.error()).context("removing stale config " + done.config));
  }
  progress.line("Removed stale config at " + done.config + " (re-enrolling with fresh key).\n");
  done.moved_to = where::kAgentTomlSetAside;
  done.removed = true;
  return done;
}

Status set_config_aside(System& sys, ProgressSink& progress, Journal& journal) {
  if (auto recorded = journal.record(JournalStep::ConfigSetAside, {{std::string(key::kConfig), where::kAgentToml},
                                                                   {std::string(key::kAside), where::kAgentTomlSetAside}});
      !recorded)
    return recorded;
  auto config = prepare_agent_config(sys, progress);
  if (!config) return fail(std::move(config.error()));
  // Whether the enrollment's configuration replaces one: without one, its undo removes it.
  journal.amend(JournalStep::ConfigSetAside, key::kMoved, config->moved_to ? "yes" : "no");
  return {};
}

Status enroll_placed_build(System& sys, ProgressSink& progress, Journal& journal, const InstallSettings& settings) {
  if (auto recorded = journal.record(JournalStep::Enrolling, {{std::string(key::kConfig), where::kAgentToml}});
      !recorded)
    return recorded;
  progress.line("Enrolling this endpoint...\n");
  return enroll_agent(sys, where::kAgentExe, settings.server_url, settings.enrollment_key, settings.support_mode);
}

// The enrolled configuration goes back over whatever the enrollment wrote, before a previous
// build starts: it is what that build was enrolled with.
void undo_config_set_aside(WalkContext& walk, const JournalEntry& aside) {
  const std::string config(aside.value(key::kConfig));
  const std::string moved_to(aside.value(key::kAside));
  if (!walk.exists(moved_to)) return;
  if (auto back = walk.sys.files.rename_replace(moved_to, config); !back)
    return walk.failed(std::move(back.error()).context("putting the configuration " + moved_to + " back"));
  walk.progress.line("Restored the configuration " + config + "\n");
}

// What the enrollment wrote where there was no configuration before it (a first install) goes
// once the walk is done, unless a previous build came back that runs with it. A journal that
// does not say whether there was one keeps it, as the runs that wrote such journals did.
void undo_enrolling(WalkContext& walk, const JournalEntry& enrolling) {
  const JournalEntry* aside = walk.find(JournalStep::ConfigSetAside);
  const bool none_before = aside ? aside->says(key::kMoved, "no") : !walk.has(JournalStep::BinaryBackedUp);
  if (!none_before) return;
  std::string_view config = enrolling.value(key::kConfig);
  if (config.empty() && aside) config = aside->value(key::kConfig);
  walk.written_config = config.empty() ? std::string(where::kAgentToml) : std::string(config);
}

void commit_config_set_aside(System& sys, const JournalEntry& aside) {
  const std::string config(aside.value(key::kConfig));
  const std::string moved_to(aside.value(key::kAside));
  if (moved_to.empty() || !sys.files.metadata(moved_to) || !sys.files.metadata(config)) return;
  if (auto removed = sys.files.delete_file(moved_to); !removed)
    log::warn("could not remove the previous configuration " + moved_to + " (non-fatal)",
              {log::Field::error("error", removed.error())});
}

}  // namespace varo
