/*
 * Tests the enrollment stage. It reads support_mode from the agent's TOML configuration, and
 * decides from the requested mode, that probe and whether the service exists if a persistent agent
 * is present. It also sets aside or removes a stale configuration before enrolling, and runs the
 * agent's enroll command. FakeWindows stands in for files and launches and FakeScm answers the
 * agent command, so each test inspects files, recorded commands and printed output afterwards.
 */
#include "install/agent/enrollment.h"
#include "install/transaction/config_step.h"

#include <gtest/gtest.h>

#include "core/locations.h"
#include "fake_scm.h"
#include "fake_windows.h"
#include "recording_sink.h"

namespace varo {
namespace {

using testing::FakeScm;
using testing::FakeWindows;
using testing::RecordingSink;

// Configuration path given to the probe; RunsTheAgentWithoutAWindow reads through it what the fake
// agent wrote at where::kAgentToml, so the tests expect both to name the same file.
constexpr const char* kConfig = R"(C:\ProgramData\Varo\agent.toml)";

// Only a top-level string value of support_mode counts, and it comes back exactly as written, with
// case and spaces kept. An absent, unreadable, non-TOML or non-UTF-8 file, a non-string value or a
// key inside a table all give nullopt rather than an error.
TEST(ReadSupportModeProbe, WhatTheConfigSays) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: absent
    bool unreadable;
    std::optional<std::string> expected;
  } cases[] = {
      {"absent", std::nullopt, false, std::nullopt},
      {"persistent", "support_mode = \"persistent\"\n", false, "persistent"},
      {"ad_hoc among other keys", "server = \"https://p\"\nsupport_mode = 'ad_hoc'\n[agent]\nid = 4\n", false, "ad_hoc"},
      {"exactly as written", "support_mode = \" Ad_Hoc \"", false, " Ad_Hoc "},
      {"no key", "server = \"https://p\"\n", false, std::nullopt},
      {"key only in a table", "[agent]\nsupport_mode = \"ad_hoc\"\n", false, std::nullopt},
      {"not a string", "support_mode = 1\n", false, std::nullopt},
      {"not TOML", "support_mode = = ad_hoc\n", false, std::nullopt},
      {"not UTF-8", "support_mode = \"ad_hoc\"\n# \xff\xfe\n", false, std::nullopt},
      {"unreadable", "support_mode = \"ad_hoc\"\n", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows fw;
    System sys = fw.system();
    RecordingSink sys_progress{sys};
    if (c.file) fw.put_file(kConfig, *c.file);
    // read_denied makes reading fail while the file still exists, which separates the unreadable
    // case from the absent one.
    fw.fault(kConfig).read_denied = c.unreadable;
    EXPECT_EQ(read_support_mode_probe(sys, kConfig), c.expected);
  }
}

// The banner asks once a second on its window thread: a file far larger than any configuration
// is refused by its size, without being read; one at the limit is still read.
TEST(ReadSupportModeProbe, AnOversizedConfigIsNotRead) {
  const std::string line = "support_mode = \"ad_hoc\"\n";
  // Three sizes: exactly the limit, one byte over, and 40 MiB (40 shifted left by 20). Each file
  // is the support_mode line padded with '#' to that size, so whatever is read stays valid TOML
  // with a trailing comment.
  for (uint64_t size : {kMaxAgentConfigBytes, kMaxAgentConfigBytes + 1, uint64_t{40} << 20}) {
    SCOPED_TRACE(size);
    FakeWindows fw;
    System sys = fw.system();
    fw.put_file(kConfig, line + std::string(size - line.size(), '#'));
    const bool fits = size <= kMaxAgentConfigBytes;
    EXPECT_EQ(read_support_mode_probe(sys, kConfig), fits ? std::optional<std::string>("ad_hoc") : std::nullopt);
    // bytes_read shows the refusal comes from the size alone: an oversized file must have zero
    // bytes read, and a fitting one exactly its size.
    EXPECT_EQ(fw.bytes_read[FakeWindows::key(kConfig)], fits ? size : 0u);
  }
}

// refused is true when an ad hoc request meets a sign of a persistent agent. That means any probe
// other than the exact text ad_hoc (case matters, and empty counts), or no probe while the service
// exists. No persistent request in this table is refused.
TEST(PersistentAgentPresent, TruthTable) {
  struct Case {
    SupportMode requested;
    std::optional<std::string> probe;
    bool service_exists;
    bool refused;
  } cases[] = {
      {SupportMode::Persistent, std::nullopt, false, false},
      {SupportMode::Persistent, "persistent", true, false},
      {SupportMode::Persistent, std::nullopt, true, false},
      {SupportMode::AdHoc, "ad_hoc", true, false},
      {SupportMode::AdHoc, "ad_hoc", false, false},
      {SupportMode::AdHoc, "persistent", false, true},
      {SupportMode::AdHoc, "persistent", true, true},
      {SupportMode::AdHoc, "AD_HOC", false, true},
      {SupportMode::AdHoc, "", false, true},
      {SupportMode::AdHoc, std::nullopt, true, true},
      {SupportMode::AdHoc, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(support_mode_text(c.requested)) + " / " + c.probe.value_or("<nothing>") +
                 " / service " + (c.service_exists ? "yes" : "no"));
    EXPECT_EQ(persistent_agent_present(c.requested, c.probe, c.service_exists), c.refused);
  }
}

// The first call finds no configuration and must print nothing; the second finds one, removes it
// from its path and prints that path.
TEST(PrepareAgentConfig, RemovesAStaleConfigOnly) {
  FakeWindows fw;
  System sys = fw.system();
  RecordingSink sys_progress{sys};
  ASSERT_TRUE(prepare_agent_config(sys, sys_progress));
  EXPECT_EQ(fw.out, "");

  fw.put_file(kConfig, "support_mode = \"persistent\"\n");
  ASSERT_TRUE(prepare_agent_config(sys, sys_progress));
  EXPECT_FALSE(fw.has_file(kConfig));
  EXPECT_EQ(fw.out, "Removed stale config at C:\\ProgramData\\Varo\\agent.toml (re-enrolling with fresh key).\n");
}

// The configuration set aside by an earlier run that died after its enrollment is what the
// device was enrolled with: it is kept, and the configuration that run's enrollment wrote goes.
TEST(PrepareAgentConfig, AnEarlierSetAsideConfigIsNeverOverwritten) {
  const std::string set_aside = where::kAgentTomlSetAside;
  struct Case {
    const char* name;
    bool config, set_aside;
    std::optional<std::string> kept;  // what the set-aside name holds afterwards
    bool removed_line;
  } cases[] = {
      {"neither", false, false, std::nullopt, false},
      {"only the configuration: set aside", true, false, "current", true},
      {"only a set-aside one: kept for this run", false, true, "enrolled", false},
      {"both: the set-aside one stays, the newer one goes", true, true, "enrolled", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows fw;
    System sys = fw.system();
    RecordingSink sys_progress{sys};
    if (c.config) fw.put_file(kConfig, "current");
    if (c.set_aside) fw.put_file(set_aside, "enrolled");
    auto prepared = prepare_agent_config(sys, sys_progress);
    ASSERT_TRUE(prepared);
    EXPECT_FALSE(fw.has_file(kConfig));
    EXPECT_EQ(fw.file(set_aside), c.kept);
    // moved_to is set whenever a set-aside copy exists afterwards, including one left by an
    // earlier run that this call did not move.
    EXPECT_EQ(prepared->moved_to.has_value(), c.kept.has_value());
    // The 'Removed stale config' line appears exactly when a current configuration existed,
    // whether it was moved aside or deleted.
    EXPECT_EQ(fw.out.find("Removed stale config") != std::string::npos, c.removed_line) << fw.out;
  }
}

TEST(PrepareAgentConfig, UndeletableConfigFails) {
  FakeWindows fw;
  System sys = fw.system();
  RecordingSink sys_progress{sys};
  fw.put_file(kConfig, "x");
  // A denied delete fails the whole step with the path in its context. Nothing is printed, so no
  // success line precedes the error.
  fw.fault(kConfig).delete_denied = true;
  auto prepared = prepare_agent_config(sys, sys_progress);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().one_line(),
            std::string("removing stale config C:\\ProgramData\\Varo\\agent.toml: ") + FakeWindows::kAccessDenied);
  EXPECT_EQ(fw.out, "");
}

// Members are declared in dependency order: scm and sys are built from fw, so fw must come first.
// SetUp puts a file at the agent path because the fake agent fails to spawn when its program file
// is absent.
class EnrollTest : public ::testing::Test {
 protected:
  FakeWindows fw;
  FakeScm scm{fw};
  System sys = fw.system();
  RecordingSink sys_progress{sys};
  void SetUp() override { fw.put_file(where::kAgentExe, "agent build"); }
};

TEST_F(EnrollTest, RunsTheAgentWithoutAWindow) {
  // The command carries server, code and the mode text ad_hoc. The fake agent then writes a
  // configuration, and the probe reads back the mode that was passed.
  ASSERT_TRUE(enroll_agent(sys, where::kAgentExe, "https://portal.example", "KEY-1", SupportMode::AdHoc));
  ASSERT_EQ(fw.commands.size(), 1u);
  EXPECT_EQ(fw.commands[0].program, where::kAgentExe);
  EXPECT_EQ(fw.commands[0].args, (std::vector<std::string>{"enroll", "--server", "https://portal.example",
                                                            "--code", "KEY-1", "--support-mode", "ad_hoc"}));
  // The creation flags are compared as one exact value, so adding any other flag to this launch
  // breaks the test.
  EXPECT_EQ(fw.commands[0].flags, 0x08000000u);
  EXPECT_EQ(read_support_mode_probe(sys, kConfig), "ad_hoc");
  EXPECT_EQ(fw.out, "") << "a successful enrollment prints nothing";
}

// The message is the exit-code line and a newline, then stdout as written, then a newline and
// stderr only when stderr is non-empty. 0xC0000005 is printed signed as -1073741819, and an
// invalid byte becomes the UTF-8 replacement sequence.
TEST_F(EnrollTest, FailureMessages) {
  struct Case {
    const char* name;
    uint32_t exit_code;
    std::string out, err;
    std::string expected;
  } cases[] = {
      {"stdout and stderr", 3, "enrolling...\r\n", "invalid key\r\n",
       "varo-agent enroll exited with code 3\nenrolling...\r\n\ninvalid key\r\n"},
      {"nothing written", 1, "", "", "varo-agent enroll exited with code 1\n"},
      {"stderr only", 2, "", "boom", "varo-agent enroll exited with code 2\n\nboom"},
      {"stdout only", 4, "partial", "", "varo-agent enroll exited with code 4\npartial"},
      {"NTSTATUS exit code is signed", 0xC0000005u, "", "", "varo-agent enroll exited with code -1073741819\n"},
      {"invalid UTF-8 replaced", 5, "bad \xff byte", "", "varo-agent enroll exited with code 5\nbad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the default build's enroll script; writes_config false keeps the fake from writing
    // a configuration.
    scm.default_build.enroll = {c.exit_code, c.out, c.err, false};
    auto enrolled = enroll_agent(sys, where::kAgentExe, "https://p", "K", SupportMode::Persistent);
    ASSERT_FALSE(enrolled);
    EXPECT_EQ(enrolled.error().one_line(), c.expected);
    // The whole text is a single message with no cause chain, so one_line shows it unchanged.
    EXPECT_TRUE(enrolled.error().causes().empty());
  }
}

TEST_F(EnrollTest, AgentThatCannotStart) {
  // Clearing every file removes the agent executable. The spawn then fails, and enroll_agent wraps
  // that error with the program path and the enroll verb.
  fw.files.clear();
  auto enrolled = enroll_agent(sys, where::kAgentExe, "https://p", "K", SupportMode::Persistent);
  ASSERT_FALSE(enrolled);
  EXPECT_EQ(enrolled.error().one_line(),
            std::string("spawning C:\\Program Files\\Varo\\varo-agent.exe enroll: ") + FakeWindows::kNotFound);
}

}  // namespace
}  // namespace varo
