/*
 * Tests the installer's signed-builds option: before replacing the agent it fetches version.json,
 * which must be signed by one of the portal keys the build carries, be for the role current, be
 * unexpired, name a version not older than the one recorded in the registry, and give the
 * downloaded build's SHA-256. SignedBuildsMachine extends InstallMachine with a reg.exe handler
 * that keeps that record as one string, counts its writes and notes whether the install journal
 * had committed at the time of each write. Refusals must come before any change, with the old
 * service running and nothing staged; the record is written only after the commit. A rollback
 * fetches the previous build only with its own signed metadata and never writes the record, and
 * the uninstall deletes the record.
 */
#include "install/download/signed_builds.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "install/transaction/rollback.h"
#include "install/uninstall/uninstall.h"
#include "install_machine.h"
#include "payload_signer.h"
#include "portal_keys.h"

namespace varo::testing {
namespace {

// Nanoseconds per second: the fake clock counts nanoseconds and kNow counts seconds since the Unix
// epoch.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kNow = 1797543005;  // 2026-12-17T21:30:05Z
// kFuture lies after kNow and kPast before it, so metadata expiring at them is unexpired or
// expired at kNow.
const std::string kFuture = "2027-01-01T00:00:00Z";
const std::string kPast = "2026-12-01T00:00:00Z";
const std::string kRecordPath = std::string(kVaroRegistryKey) + "\\" + kAgentVersionValue;

// version.json as the portal writes it; `omit` leaves members out, `signer` "" leaves it unsigned.
struct Metadata {
  std::string role = "current";
  std::string version = "2.0.0";
  std::string expires = kFuture;
  // Names the key file portal-test-<signer>.key.pem used to sign; an empty signer leaves the
  // document without a signature member.
  std::string signer = "a";
  std::optional<std::string> sha256;  // the build's own unless given
  // Member names erased from the document before it is signed.
  std::vector<std::string> omit;
  // Changed after signing.
  std::optional<std::string> tampered_version;
};

// The signed bytes are derived by parsing the document back, so they are exactly what the
// installer will check. tampered_version is written after signing, leaving a signature that no
// longer covers the version served.
std::string metadata_json(const Metadata& spec, const std::string& build) {
  nlohmann::json doc = {{"sha256", spec.sha256.value_or(sha256_hex(build))},
                        {"version", spec.version},
                        {"expires", spec.expires},
                        {"role", spec.role}};
  for (const std::string& name : spec.omit) doc.erase(name);
  if (!spec.signer.empty()) {
    auto m = parse_build_metadata(doc.dump());
    auto signature = stamp::sign_message(key_file("portal-test-" + spec.signer + ".key.pem"), build_metadata_signed_bytes(*m));
    EXPECT_TRUE(signature);
    doc["signature"] = signature.value_or("");
  }
  if (spec.tampered_version) doc["version"] = *spec.tampered_version;
  return doc.dump();
}

// A device with the registry value this feature keeps, answered the way reg.exe answers.
struct SignedBuildsMachine : InstallMachine {
  // The installer is given keys b and a; metadata signed with any other key file must fail the
  // signature check.
  static inline const PayloadKey kKeys[] = {public_key("b"), public_key("a")};
  // The registry value's text; nullopt means the value does not exist.
  std::optional<std::string> record;
  int record_writes = 0;
  // Whether the run's journal said it had passed its commit point when the record was written.
  bool written_after_commit = false;

  // The clock starts at kNow and the option is on; the handler is inserted first so it sees
  // reg.exe commands before the machine's other handlers.
  SignedBuildsMachine() {
    fw.system_ns = kNow * kSecond;
    settings.signed_builds = SignedBuilds{true, kKeys};
    fw.command_handlers.insert(fw.command_handlers.begin(), [this](const RecordedCommand& cmd)
                                                                -> std::optional<Result<CommandOutput>> {
      // Only reg.exe commands on this key and value name are answered here, with the key at
      // argument 1 and the value name at argument 3; anything else returns nullopt so a later
      // handler answers it.
      if (ascii_lower(cmd.program) != "reg.exe" || cmd.args.size() < 4 || cmd.args[1] != kVaroRegistryKey ||
          cmd.args[3] != kAgentVersionValue)
        return std::nullopt;
      // Each reg.exe call must be started without a console window.
      EXPECT_EQ(cmd.flags, kCreateNoWindow);
      const std::string missing = "ERROR: The system was unable to find the specified registry key or value.\r\n";
      if (cmd.args[0] == "query") {
        // An absent value answers as reg.exe does: exit code 1 and its not-found text on standard
        // error.
        if (!record) return Result<CommandOutput>(CommandOutput{1, "", missing});
        // The output follows reg query's layout, which reg_query_string must pick the value out
        // of.
        return Result<CommandOutput>(CommandOutput{
            0, "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Varo\r\n    AgentVersion    REG_SZ    " + *record + "\r\n\r\n", ""});
      }
      if (cmd.args[0] == "add") {
        ++record_writes;
        // The journal is read at the moment of the write: written_after_commit is true only if it
        // already holds committed.
        auto journal = fw.file(where::kInstallerJournal);
        written_after_commit = journal && journal->find("committed") != std::string::npos;
        // The eighth argument is taken as the data being stored; at throws if the command is
        // shorter.
        record = cmd.args.at(7);
        return Result<CommandOutput>(CommandOutput{0, "The operation completed successfully.\r\n", ""});
      }
      if (cmd.args[0] == "delete") {
        // Deleting an absent value fails with exit code 1 as reg.exe does; deleting an existing
        // one succeeds.
        bool had = record.has_value();
        record.reset();
        return Result<CommandOutput>(CommandOutput{had ? 0u : 1u, "", had ? "" : missing});
      }
      return std::nullopt;
    });
  }
  // Serves signed metadata for kNewBuild at the version.json address derived from the server URL.
  void publish(const Metadata& spec) {
    fw.serve(version_json_url(settings.server_url), 200, metadata_json(spec, kNewBuild), "OK");
  }
  // Records the version with the fingerprint of key a, in the form <version>;key=<fingerprint>.
  void record_version(const std::string& version) {
    record = version + ";key=" + portal_key_fingerprint(public_key("a"));
  }
};

// Reduces an outcome to one line: the rollback message, the failure's one-line text, or Installed.
std::string text_of(const InstallOutcome& o) {
  if (o.if_rolled_back()) return "RolledBack: " + o.if_rolled_back()->message;
  if (auto* f = o.if_failed()) return "Failed: " + f->error.one_line();
  return o.if_installed() ? "Installed" : "other";
}

// Each case gets a fresh machine with a running older agent and is judged on the outcome, the
// files, the service and the record. Examples: a record of 2.0 against 2.0.0 counts as equal and
// installs, rewriting the record as 2.0.0; a record of 2.0.0-rc.1 is older than 2.0.0 and
// installs; 2.0.0-rc.3 offered against a record of 2.0.0 is refused.
TEST(SignedBuildsTest, InstallsOnlyWhatTheSignedMetadataAndTheRecordAllow) {
  const std::string url = "https://portal.example.test/static/downloads/varo-agent/windows/version.json";
  struct Case {
    const char* name;
    bool option = true;
    std::optional<std::string> recorded;  // the installed version, as recorded
    std::function<void(SignedBuildsMachine&)> serve;
    // Seconds since the Unix epoch; a case can move the clock to test expiry against a clock far
    // ahead.
    int64_t clock = kNow;
    // "" when installed; else text the failure must hold.
    std::vector<std::string> refusal;
    // nullopt expects no record at all after the run.
    std::optional<std::string> record_after;  // the record's version after the run
    const char* verified_by = "a";             // the key whose fingerprint the record holds
  };
  // Default metadata: role current, version 2.0.0, unexpired, signed by key a, digest of the new
  // build.
  const Metadata fine;
  const std::vector<Case> cases = {
      {"option off: metadata is ignored, nothing is recorded", false, std::nullopt,
       [](SignedBuildsMachine& m) { m.serve_build(InstallMachine::kNewBuild); }, kNow, {}, std::nullopt},
      {"option off: a recorded newer version binds nothing", false, "9.0.0",
       [&](SignedBuildsMachine& m) { m.publish(fine); }, kNow, {}, "9.0.0"},
      {"no record: the first signed build is installed and recorded", true, std::nullopt,
       [&](SignedBuildsMachine& m) { m.publish(fine); }, kNow, {}, "2.0.0"},
      {"signed by the second key the build carries", true, std::nullopt,
       [&](SignedBuildsMachine& m) { Metadata b = fine; b.signer = "b"; m.publish(b); }, kNow, {}, "2.0.0", "b"},
      {"newer than recorded", true, "1.9.9", [&](SignedBuildsMachine& m) { m.publish(fine); }, kNow, {}, "2.0.0"},
      {"equal to recorded", true, "2.0", [&](SignedBuildsMachine& m) { m.publish(fine); }, kNow, {}, "2.0.0"},
      {"a release after its pre-release", true, "2.0.0-rc.1", [&](SignedBuildsMachine& m) { m.publish(fine); }, kNow,
       {}, "2.0.0"},
      {"older than recorded", true, "2.0.1", [&](SignedBuildsMachine& m) { m.publish(fine); }, kNow,
       {"version order check of " + url + " failed", "offers version 2.0.0, older than version 2.0.1"}, "2.0.1"},
      {"a pre-release of the recorded version", true, "2.0.0",
       [&](SignedBuildsMachine& m) { Metadata p = fine; p.version = "2.0.0-rc.3"; m.publish(p); }, kNow,
       {"version order check", "2.0.0-rc.3, older than version 2.0.0"}, "2.0.0"},
      {"a version that cannot be ordered", true, std::nullopt,
       [&](SignedBuildsMachine& m) { Metadata p = fine; p.version = "test"; m.publish(p); }, kNow,
       {"version order check", "\"test\" is not a version this installer can order"}, std::nullopt},
      {"unsigned", true, std::nullopt,
       [&](SignedBuildsMachine& m) { Metadata p = fine; p.signer = ""; m.publish(p); }, kNow,
       {"signed metadata check of " + url + " failed: it lacks \"signature\""}, std::nullopt},
      {"missing members are each named", true, std::nullopt,
       [&](SignedBuildsMachine& m) { Metadata p = fine; p.omit = {"expires", "role"}; m.publish(p); }, kNow,
       {"signed metadata check", "it lacks \"role\", \"expires\""}, std::nullopt},
      {"no version.json at all", true, std::nullopt,
       [](SignedBuildsMachine& m) { m.serve_build(InstallMachine::kNewBuild, false); }, kNow,
       {"it lacks \"signature\", \"role\", \"version\", \"expires\", \"sha256\" (it could not be read: HTTP 404"},
       std::nullopt},
      {"signed by a key the build does not carry", true, std::nullopt,
       [&](SignedBuildsMachine& m) { Metadata p = fine; p.signer = "foreign"; m.publish(p); }, kNow,
       {"metadata signature check", "does not verify with any portal key"}, std::nullopt},
      {"version changed after signing", true, "1.0.0",
       [&](SignedBuildsMachine& m) { Metadata p = fine; p.tampered_version = "3.0.0"; m.publish(p); }, kNow,
       {"metadata signature check"}, "1.0.0"},
      {"previous build's metadata served as current", true, std::nullopt,
       [&](SignedBuildsMachine& m) { Metadata p = fine; p.role = "previous"; m.publish(p); }, kNow,
       {"metadata role check", "signed for the role \"previous\", not \"current\""}, std::nullopt},
      {"expired", true, std::nullopt,
       [&](SignedBuildsMachine& m) { Metadata p = fine; p.expires = kPast; m.publish(p); }, kNow,
       {"metadata expiry check", "it expired at 2026-12-01T00:00:00Z and this machine's clock reads 2026-12-17T21:30:05Z",
        "stale"},
       std::nullopt},
      {"expired by a clock that is plainly wrong", true, std::nullopt,
       [&](SignedBuildsMachine& m) { m.publish(fine); }, 5700000000,
       {"metadata expiry check", "this machine's clock reads 2150-", "plainly wrong, which is the likely cause"},
       std::nullopt},
      {"an expiry that is not UTC", true, std::nullopt,
       [&](SignedBuildsMachine& m) { Metadata p = fine; p.expires = "2027-01-01T00:00:00+01:00"; m.publish(p); }, kNow,
       {"metadata expiry check", "is not a UTC time"}, std::nullopt},
      {"the signed digest is not the build's", true, std::nullopt,
       [&](SignedBuildsMachine& m) { Metadata p = fine; p.sha256 = std::string(64, '0'); m.publish(p); }, kNow,
       {"SHA-256 mismatch"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedBuildsMachine m;
    // With the option off, the metadata is neither fetched for checks nor recorded, and an
    // existing record stays as it was.
    m.settings.signed_builds.required = c.option;
    m.fw.system_ns = c.clock * kSecond;
    if (c.recorded) m.record_version(*c.recorded);
    // The older agent's service is kept to check below that a refusal leaves it running.
    FakeService& service = m.older_agent(true);
    c.serve(m);

    InstallOutcome outcome = m.run();

    if (c.refusal.empty()) {
      EXPECT_EQ(text_of(outcome), "Installed");
      EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kNewBuild);
    } else {
      const std::string text = text_of(outcome);
      ASSERT_TRUE(outcome.if_failed()) << text;
      for (const std::string& part : c.refusal) EXPECT_NE(text.find(part), std::string::npos) << text;
      // The digest mismatch reports through its own message, without the refusal prefix the
      // metadata checks share.
      if (text.find("SHA-256 mismatch") == std::string::npos) {
        EXPECT_NE(text.find("refusing the agent build: "), std::string::npos) << text;
      }
      // Before any change: the old build runs on, untouched, and nothing is staged.
      EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kOldBuild);
      EXPECT_EQ(service.state, FakeService::State::Running);
      EXPECT_FALSE(m.fw.has_file(where::kAgentBackup));
      EXPECT_TRUE(m.staged_files().empty());
      // A refusal writes no record, so the recorded version still names the build that runs.
      EXPECT_EQ(m.record_writes, 0);
    }
    if (c.record_after) {
      ASSERT_TRUE(m.record);
      auto record = parse_agent_version_record(*m.record);
      ASSERT_TRUE(record) << *m.record;
      EXPECT_EQ(record->version, *c.record_after);
      // The record also names the key that verified the metadata, key b in the case signed by it.
      EXPECT_EQ(record->key_fingerprint, portal_key_fingerprint(public_key(c.verified_by)));
    } else {
      EXPECT_FALSE(m.record);
    }
    if (m.record_writes > 0) {
      // Any write must come after the journal reached its commit point.
      EXPECT_TRUE(m.written_after_commit);
    }
  }
}

TEST(SignedBuildsTest, AFailedUpdateKeepsTheRecordOfTheBuildThatRunsAgain) {
  SignedBuildsMachine m;
  m.record_version("1.0.0");
  m.older_agent(true);
  m.fw.put_file(where::kAgentExe, InstallMachine::kOldBuild);
  m.publish(Metadata{});
  // The new build's service fails to start, which turns the run into a rollback.
  m.new_build().service.start = ServiceScript::Start::Fail;

  InstallOutcome outcome = m.run();

  ASSERT_TRUE(outcome.if_rolled_back()) << text_of(outcome);
  EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kOldBuild);
  // The rollback restored the old build and wrote nothing, so the record still says 1.0.0.
  EXPECT_EQ(m.record_writes, 0);
  ASSERT_TRUE(m.record);
  EXPECT_EQ(parse_agent_version_record(*m.record)->version, "1.0.0");
}

// The rollback's previous build, without a backup: its own signed metadata, for its own role;
// older than the record, since going back is the rollback's purpose.
TEST(SignedBuildsTest, RollbackTakesThePreviousBuildOnlyWithItsOwnSignedMetadata) {
  // The failure passed to fail_run, which must reappear in the outcome when no rollback is
  // possible.
  const std::string why = "service 'VaroAgent' did not reach RUNNING";
  struct Case {
    const char* name;
    // nullopt: the previous build's version.json gives only its digest, with none of the signed
    // members.
    std::optional<Metadata> previous;  // nullopt: previous/version.json publishes only the digest
    bool restored;
    const char* line;
  };
  Metadata previous;
  previous.role = "previous";
  // Older than the record's 2.0.0 and still accepted, as going back is the rollback's purpose.
  previous.version = "1.0.0";
  Metadata as_current = previous;
  as_current.role = "current";
  Metadata expired = previous;
  expired.expires = kPast;
  const Case cases[] = {
      {"signed for the role previous, older than the record", previous, true, "Downloaded previous build from"},
      {"signed for the role current", as_current, false, "metadata role check"},
      {"expired", expired, false, "metadata expiry check"},
      {"digest only", std::nullopt, false, "it lacks \"signature\", \"role\", \"version\", \"expires\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedBuildsMachine m;
    m.record_version("2.0.0");
    m.fw.put_file(where::kAgentExe, InstallMachine::kNewBuild);
    m.scm.add_service(where::kServiceName, InstallMachine::kServiceBin, false, where::kServiceDisplayName);
    m.serve_previous(InstallMachine::kPreviousBuild, true);
    // Signed metadata for the previous build, served at its own address in place of the
    // digest-only document.
    if (c.previous) m.fw.serve(m.previous_sha_url(), 200, metadata_json(*c.previous, InstallMachine::kPreviousBuild));
    // A first install whose build did not start: no backup, so the rollback asks the server.
    InstallOutcome outcome = m.fail_run({journaled::placed(), journaled::registered(true), journaled::started()}, why);

    // The fake's output names either the download or the check that turned the previous build
    // down.
    EXPECT_NE(m.fw.out.find(c.line), std::string::npos) << m.fw.out;
    if (c.restored) {
      EXPECT_TRUE(outcome.if_rolled_back()) << text_of(outcome);
      EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kPreviousBuild);
    } else {
      // With no previous build the run fails with the original reason, and the first install's
      // files are removed.
      EXPECT_EQ(text_of(outcome), "Failed: " + why + "; no previous build available to roll back to");
      EXPECT_FALSE(m.fw.has_file(where::kAgentExe)) << "the first install is undone";
    }
    // The rollback never writes the record: the record speaks for what a run committed.
    EXPECT_EQ(m.record_writes, 0);
  }
}

// The uninstall must delete the value, leaving no record that would bind a later install.
TEST(SignedBuildsTest, TheUninstallRemovesTheRecord) {
  SignedBuildsMachine m;
  m.record_version("2.0.0");
  m.older_agent(true);
  (void)run_uninstall(m.sys, {"--uninstall", "--non-interactive"}, true, m.progress);
  EXPECT_FALSE(m.record);
}

// reg_query_string matches the value name without regard to case but in full, so a longer name
// does not match; it reads only REG_SZ and keeps spaces inside the data.
TEST(SignedBuildsTest, ReadsTheRecordFromRegExeAndIgnoresOneItCannotOrder) {
  EXPECT_EQ(reg_query_string("\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Varo\r\n    AgentVersion    REG_SZ    1.2;key=ab\r\n\r\n",
                             "AgentVersion"),
            "1.2;key=ab");
  EXPECT_EQ(reg_query_string("    agentversion    REG_SZ    x y\n", "AgentVersion"), "x y");
  EXPECT_EQ(reg_query_string("    AgentVersion    REG_DWORD    0x1\r\n", "AgentVersion"), std::nullopt);
  EXPECT_EQ(reg_query_string("    AgentVersionOld    REG_SZ    1\r\n", "AgentVersion"), std::nullopt);
  // A record built by agent_version_record_text parses back to the same version, pre-release
  // included, and fingerprint.
  auto record = parse_agent_version_record(agent_version_record_text({"1.4.2-rc.1", "abc"}));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->version, "1.4.2-rc.1");
  EXPECT_EQ(record->key_fingerprint, "abc");
  // A record is rejected when its version cannot be ordered or when it lacks the key part.
  EXPECT_FALSE(parse_agent_version_record("test;key=abc"));
  EXPECT_FALSE(parse_agent_version_record("1.4.2"));

  SignedBuildsMachine m;
  m.record = "garbage";
  // An unparseable record reads as none, as if there were no record; a plain 3.1 reads back.
  EXPECT_FALSE(read_agent_version_record(m.sys));
  m.record_version("3.1");
  auto read = read_agent_version_record(m.sys);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, "3.1");
}

}  // namespace
}  // namespace varo::testing
