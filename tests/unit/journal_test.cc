// The installer's journal on disk: its text reads back, a run of an older format is read by the
// rules it was written for, anything else is refused, and a write survives a power cut whole
// or not at all.
#include <gtest/gtest.h>

#include "core/locations.h"
#include "install/transaction/journal.h"
#include "install_machine.h"

namespace varo::testing {
namespace {

namespace key = journal_key;

TEST(Journal, ItsTextReadsBackAndAnythingElseIsRefused) {
  const std::vector<JournalEntry> entries = {
      {JournalStep::RecoveryActionsCleared, {{"recovery", "fixed"}}},
      {JournalStep::ServiceStopped, {{"state", "RUNNING"}}},
      {JournalStep::BinaryBackedUp, {{"target", where::kAgentExe}, {"backup", where::kAgentBackup}, {"linked", "yes"}}},
      {JournalStep::BuildPlaced, {{"target", where::kAgentExe}, {"sha256", std::string(64, 'a')}, {"method", "copy"}}},
      {JournalStep::ConfigSetAside, {{"config", where::kAgentToml}, {"aside", where::kAgentTomlSetAside}, {"moved", "no"}}},
      {JournalStep::Enrolling, {{"config", where::kAgentToml}}},
      {JournalStep::ServiceRegistered, {{"created", "yes"}, {"recovery", "fixed"}}},
      {JournalStep::ServiceStarted, {}},
      {JournalStep::Committed, {}}};
  const std::string text = journal_text(entries);
  EXPECT_TRUE(text.starts_with("varo-installer journal 2\nrecovery-actions-cleared\trecovery=fixed\n")) << text;
  auto back = parse_journal(text);
  ASSERT_TRUE(back) << back.error().one_line();
  EXPECT_EQ(back->format, 2);
  EXPECT_EQ(back->entries, entries);

  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "", "the journal does not end with a complete line"},
      {"cut in its last line", "varo-installer journal 2\nbuild-pla", "the journal does not end with a complete line"},
      {"a later format", "varo-installer journal 3\n",
       "the journal does not begin with \"varo-installer journal 1\" or \"varo-installer journal 2\""},
      {"an unknown step", "varo-installer journal 2\nservice-stopped\nformat-disk\n",
       "line 3 of the journal names no known step"},
      {"an unknown step, format 1", "varo-installer journal 1\nservice-stopped\nformat-disk\n",
       "line 3 of the journal names no known step"},
      {"a step with an empty detail", "varo-installer journal 1\nbuild-placed \n", "line 2 of the journal is malformed"},
      {"a step with no data after its tab", "varo-installer journal 2\nbuild-placed\t\n",
       "line 2 of the journal is malformed"},
      {"a datum without its name", "varo-installer journal 2\nbuild-placed\t=abc\n", "line 2 of the journal is malformed"},
      {"a datum without =", "varo-installer journal 2\nbuild-placed\tsha256\n", "line 2 of the journal is malformed"},
      {"a datum twice", "varo-installer journal 2\nbuild-placed\tsha256=a\tsha256=b\n",
       "line 2 of the journal is malformed"},
      {"a carriage return", "varo-installer journal 2\nbuild-placed\tsha256=abc\r\n", "line 2 of the journal is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_journal(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().one_line(), c.error);
  }
}

// A journal left by an installer that wrote format 1 carries only the placed build's digest:
// it is read with the fixed paths its runs used, and without what they never wrote down
// (whether there was a configuration to set aside), so that its undo does what theirs did.
TEST(Journal, AFormatOneJournalIsReadWithTheFixedPathsItsRunsUsed) {
  const std::string sha(64, 'b');
  auto read = parse_journal("varo-installer journal 1\nrecovery-actions-cleared\nservice-stopped\nbinary-backed-up\n"
                            "build-placed " + sha + "\nconfig-set-aside\nenrolling\nservice-registered created\n");
  ASSERT_TRUE(read) << read.error().one_line();
  EXPECT_EQ(read->format, 1);
  const std::vector<JournalEntry> expected = {
      {JournalStep::RecoveryActionsCleared, {{"recovery", "fixed"}}},
      {JournalStep::ServiceStopped, {}},
      {JournalStep::BinaryBackedUp, {{"target", where::kAgentExe}, {"backup", where::kAgentBackup}}},
      {JournalStep::BuildPlaced, {{"target", where::kAgentExe}, {"sha256", sha}}},
      {JournalStep::ConfigSetAside, {{"config", where::kAgentToml}, {"aside", where::kAgentTomlSetAside}}},
      {JournalStep::Enrolling, {{"config", where::kAgentToml}, {"aside", where::kAgentTomlSetAside}}},
      {JournalStep::ServiceRegistered, {{"created", "yes"}}}};
  EXPECT_EQ(read->entries, expected);
  EXPECT_TRUE(read->entries[6].says(key::kCreated, "yes"));
  EXPECT_EQ(read->entries[4].value(key::kMoved), "");
}

// Whatever the power does, the journal is its old text or its new one, never a part.
TEST(Journal, AWriteIsWholeOrNotAtAllAcrossAPowerCut) {
  InstallMachine m;
  ASSERT_TRUE(m.fw.create_directories(where::kDataDir));
  Journal journal(m.sys, where::kInstallerJournal);
  ASSERT_TRUE(journal.record(JournalStep::RecoveryActionsCleared));
  const std::string first = *m.fw.file(where::kInstallerJournal);
  m.fw.power_cut();
  EXPECT_EQ(m.fw.file(where::kInstallerJournal), first);

  // The temporary file cannot grow: the record fails and the journal on disk keeps its text.
  m.fw.fault(std::string(where::kInstallerJournal) + ".tmp").space_left = 10;
  auto failed = journal.record(JournalStep::ServiceStopped);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().one_line(),
            std::string("recording the step service-stopped in the installer's journal: writing ") +
                where::kInstallerJournal + ".tmp: " + FakeWindows::kDiskFull);
  EXPECT_EQ(m.fw.file(where::kInstallerJournal), first);
  EXPECT_FALSE(m.fw.has_file(std::string(where::kInstallerJournal) + ".tmp"));
  EXPECT_EQ(journal.entries().size(), 1u);

  // An amendment that cannot be written leaves the entry as it is on disk.
  journal.amend(JournalStep::RecoveryActionsCleared, key::kRecovery, "fixed");
  EXPECT_EQ(journal.entries().front().data.size(), 0u);
  EXPECT_EQ(m.fw.file(where::kInstallerJournal), first);
  m.fw.faults.clear();
  journal.amend(JournalStep::RecoveryActionsCleared, key::kRecovery, "fixed");
  EXPECT_EQ(m.fw.file(where::kInstallerJournal), "varo-installer journal 2\nrecovery-actions-cleared\trecovery=fixed\n");

  // A datum that a journal line cannot hold is refused before anything is written.
  auto refused = journal.record(JournalStep::BuildPlaced, {{"target", "C:\\a\tb"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(journal.entries().size(), 1u);

  journal.close();
  EXPECT_FALSE(m.fw.has_file(where::kInstallerJournal));
}

}  // namespace
}  // namespace varo::testing
