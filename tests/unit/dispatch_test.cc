/*
 * Tests how run_installer turns a command line into one run of the banner, window or console front
 * end, or into an early exit with no front end. A FakeWindows supplies the system, and a Recorder
 * supplies front ends that note each call and capture the label and settings they receive. stamp
 * builds the fake installer image with or without a payload footer. run gives the program path as
 * the first argument and turns a FakeExit into a status, so a test sees one status whether
 * run_installer returns or exits. Looping tests reset the log, the fake system and the recorder
 * per case so no state carries over.
 */
#include "main/dispatch.h"

#include <gtest/gtest.h>

#include "fake_windows.h"
#include "missing_front_ends.h"
#include "signed_pe.h"
#include "startup/log.h"
#include "startup/payload.h"

namespace varo {
namespace {

using testing::FakeExit;
using testing::FakeWindows;

// An ad hoc payload whose server URL ends in a slash; the window test expects the settings to
// carry it without that slash.
constexpr const char* kAdHocPayload =
    R"({"server_url":"https://portal.example/","site_id":"site-1","enrollment_key":"key-1","support_mode":"ad_hoc"})";
// Has no support_mode key and an empty site id; the window test expects this to mean
// SupportMode::Persistent.
constexpr const char* kPersistentNoSite =
    R"({"server_url":"https://portal.example","site_id":"","enrollment_key":"key-1"})";

// Records which front end ran and with what; each returns what the test scripts.
struct Recorder {
  // Names of the front ends called, in order; tests compare it to a single-entry list to prove
  // exactly one ran.
  std::vector<std::string> calls;
  std::optional<WindowLabel> label;
  std::optional<InstallSettings> settings;
  int banner_status = 0;
  int window_status = 0;
  // A Result, so a test can script a console failure with std::unexpected, as the console test
  // does.
  Result<int> console_result = 0;

  // The lambdas capture this, so the Recorder must stay at the same address while they are used;
  // tests reset it with rec = Recorder(), which assigns in place and keeps the captured pointer
  // valid.
  FrontEnds front_ends() {
    FrontEnds fe;
    fe.banner = [this](WindowLabel l) {
      calls.push_back("banner");
      label = std::move(l);
      return banner_status;
    };
    fe.window = [this](WindowLabel l, InstallSettings s) {
      calls.push_back("window");
      label = std::move(l);
      settings = std::move(s);
      return window_status;
    };
    fe.console = [this](InstallSettings s) {
      calls.push_back("console");
      settings = std::move(s);
      return console_result;
    };
    return fe;
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  // The log state is shared across tests, so it is reset before and after each one.
  void SetUp() override { log::reset_for_tests(); }
  void TearDown() override { log::reset_for_tests(); }

  void stamp(std::optional<std::string> json) {
    // The image starts with "MZ" and 100 zero bytes; with nullopt no footer is added, so the image
    // has no payload to read.
    std::string exe = "MZ" + std::string(100, '\0');
    if (json) exe += encode_footer(*json);
    fw.own_image = exe;
  }
  // The exit status, whether returned or ended through exit_process.
  int run(std::vector<std::string> args, const FrontEnds& fe) {
    // run_installer expects the program path as the first argument, like argv.
    args.insert(args.begin(), fw.exe_path);
    System sys = fw.system();
    // run_installer may end the run through exit_process, which the fake turns into a thrown
    // FakeExit.
    try {
      return run_installer(sys, args, fe);
    } catch (const FakeExit& e) {
      return e.status;
    }
  }

  FakeWindows fw;
  Recorder rec;
};

// Help exits 0 with output on stdout; usage errors exit 2 with output on stderr. Either way no
// front end starts, but the log file already exists.
TEST_F(DispatchTest, HelpAndUsageErrorsEndBeforeAnyFrontEndButAfterTheLogIsOpen) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    bool on_stdout;
  };
  const Case cases[] = {
      {"help", {"--help"}, 0, true},
      {"short help", {"-h", "--bogus"}, 0, true},
      {"usage error", {"https://portal.example"}, 2, false},
      {"flag twice", {"--non-interactive", "--non-interactive"}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::reset_for_tests();
    fw = FakeWindows();
    rec = Recorder();
    EXPECT_EQ(run(c.args, rec.front_ends()), c.status);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_TRUE(fw.has_file(R"(C:\ProgramData\Varo\installer.log)"));
    // Exactly one of stdout and stderr receives output in each case.
    EXPECT_EQ(fw.out.empty(), !c.on_stdout);
    EXPECT_EQ(fw.err.empty(), c.on_stdout);
  }
  // fw still holds the last case, "flag twice"; rfind at position 0 checks that stderr starts with
  // this message.
  EXPECT_EQ(fw.err.rfind("error: the argument '--non-interactive' cannot be used multiple times\n", 0), 0u);
}

TEST_F(DispatchTest, BannerOnlyNeedsNoSettingsAndIgnoresEveryOtherOption) {
  // No executable file at all: a payload read would fail, and must not matter.
  EXPECT_EQ(run({"--non-interactive", "--support-mode", "Bogus", "--server", "https://x", "--banner-only"},
                rec.front_ends()),
            0);
  EXPECT_EQ(rec.calls, std::vector<std::string>{"banner"});
  // The banner gets a default label, because no payload or option is read.
  EXPECT_EQ(rec.label, WindowLabel{});
  EXPECT_TRUE(fw.err.empty());
}

// An elevated copy is started with these: the command line as given, program left out, so that
// overrides and the run mode reach it unchanged.
TEST_F(DispatchTest, BothFrontEndsGetTheArgumentsAsGiven) {
  // Stamped once outside the loop; fw is not reset, so every case runs on the same image.
  stamp(kPersistentNoSite);
  const std::vector<std::vector<std::string>> cases = {
      {"--non-interactive", "--server", "https://other.example/", "--code", "typed key"},
      {"--site", "site-9"},
      {},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    log::reset_for_tests();
    rec = Recorder();
    EXPECT_EQ(run(args, rec.front_ends()), 0) << fw.err;
    ASSERT_TRUE(rec.settings);
    // The last case shows an empty command line reaching the window front end as empty arguments.
    EXPECT_EQ(rec.settings->arguments, args);
  }
}

// Whatever status the front end returns becomes the run's status unchanged.
TEST_F(DispatchTest, FrontEndStatusesPassThrough) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int banner, window;
    int status;
  };
  const Case cases[] = {
      {"banner status", {"--banner-only"}, 7, 0, 7},
      {"window status", {}, 0, 3, 3},
      {"window success", {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::reset_for_tests();
    fw = FakeWindows();
    stamp(kPersistentNoSite);
    rec = Recorder();
    rec.banner_status = c.banner;
    rec.window_status = c.window;
    EXPECT_EQ(run(c.args, rec.front_ends()), c.status);
  }
}

TEST_F(DispatchTest, SettingsErrorIsPrintedAndNoFrontEndStarts) {
  stamp(std::nullopt);
  // Without a payload there is no server URL, so the run fails with status 1 and prints the
  // message on stderr only.
  EXPECT_EQ(run({}, rec.front_ends()), 1);
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_EQ(fw.err,
            "Error: no server URL available. Re-download the Windows installer from the Varo portal "
            "(Sites \u2192 your site \u2192 'Download Windows installer'); that copy is pre-stamped with this "
            "site's server URL and enrollment key.\n");
  EXPECT_TRUE(fw.out.empty());
}

// A signed installer whose signature cannot be verified is not trusted for its payload either:
// the run ends as a settings error would, before any front end.
TEST_F(DispatchTest, AnOwnSignatureThatCannotBeVerifiedEndsTheRunBeforeItsPayloadIsUsed) {
  fw.own_image = pe_test::signed_pe({}) + encode_footer(R"({"server_url":"https://p.test","site_id":"s",)"
                                                        R"("enrollment_key":"k"})");
  // The console run and a run that gives --server and --code on the command line both fail the
  // same way, so command-line overrides do not get past the signature check.
  for (const char* option : {"--non-interactive", "--server"}) {
    SCOPED_TRACE(option);
    log::reset_for_tests();
    // Only stderr is cleared; fw keeps the signed image for the next case.
    fw.err.clear();
    std::vector<std::string> args = {option};
    if (std::string_view(option) == "--server") args = {"--server", "https://p.test", "--code", "k"};
    EXPECT_EQ(run(args, rec.front_ends()), 1);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(fw.err, "Error: the installer's own file is damaged or was changed after it was signed: the "
                      "Authenticode signature cannot be read: it is not a PKCS#7 SignedData message; download the "
                      "installer again\n");
  }
}

// An ad hoc payload gives the window a default label; a persistent one gives a label built from
// the server URL and site id.
TEST_F(DispatchTest, WindowLabelFollowsTheSupportMode) {
  struct Case {
    const char* name;
    const char* payload;
    WindowLabel label;
    SupportMode mode;
  };
  const Case cases[] = {
      {"ad_hoc: session look, full settings", kAdHocPayload, WindowLabel{}, SupportMode::AdHoc},
      {"persistent, empty site", kPersistentNoSite, WindowLabel{"https://portal.example", ""}, SupportMode::Persistent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::reset_for_tests();
    fw = FakeWindows();
    stamp(c.payload);
    rec = Recorder();
    EXPECT_EQ(run({}, rec.front_ends()), 0);
    EXPECT_EQ(rec.calls, std::vector<std::string>{"window"});
    EXPECT_EQ(rec.label, c.label);
    ASSERT_TRUE(rec.settings.has_value());
    // Both payloads give the same URL, so the trailing slash of the ad hoc payload has been
    // dropped.
    EXPECT_EQ(rec.settings->server_url, "https://portal.example");
    EXPECT_EQ(rec.settings->enrollment_key, "key-1");
    EXPECT_EQ(rec.settings->support_mode, c.mode);
  }
}

TEST_F(DispatchTest, ConsoleRunGetsTheSettingsAndItsErrorIsReportedWithCauses) {
  stamp(kAdHocPayload);
  // Each context wraps the error before it; the report prints the outermost context first, then
  // the inner ones numbered from 0 down to the root cause.
  rec.console_result = std::unexpected(Error("root cause").context("middle").context("the runtime could not be started"));
  EXPECT_EQ(run({"--non-interactive", "--site", "s-2"}, rec.front_ends()), 1);
  EXPECT_EQ(rec.calls, std::vector<std::string>{"console"});
  ASSERT_TRUE(rec.settings.has_value());
  EXPECT_TRUE(rec.settings->non_interactive);
  EXPECT_EQ(rec.settings->site_id, "s-2");
  EXPECT_EQ(fw.err, "Error: the runtime could not be started\n\nCaused by:\n    0: middle\n    1: root cause\n");

  // A second run on the same stamped image, with a fresh recorder whose console result is 0,
  // succeeds with nothing on stderr.
  log::reset_for_tests();
  fw.err.clear();
  rec = Recorder();
  EXPECT_EQ(run({"--non-interactive"}, rec.front_ends()), 0);
  EXPECT_TRUE(fw.err.empty());
}

// A front end that is missing from the build prints its own error and fails with 1, without
// printing INSTALL_OK on stdout.
TEST_F(DispatchTest, MissingFrontEndsSayTheyAreMissingAndFail) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {"console", {"--non-interactive"}, "Error: the console installer is not available in this build\n"},
      {"window", {}, "Error: the installer window is not available in this build\n"},
      {"banner", {"--banner-only"}, "Error: the support banner is not available in this build\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::reset_for_tests();
    fw = FakeWindows();
    stamp(kPersistentNoSite);
    // The System is built from the fresh fw, so the missing front ends write into this case's
    // output.
    System sys = fw.system();
    EXPECT_EQ(run(c.args, testing::missing_front_ends(sys)), 1);
    EXPECT_EQ(fw.err, c.message);
    EXPECT_EQ(fw.out.find("INSTALL_OK"), std::string::npos);
  }
}

// run_mode_of picks BannerOnly over Console when both flags are set, and Window when neither is
// set.
TEST(RunModeTest, BannerOnlyBeatsNonInteractive) {
  Cli both;
  both.banner_only = both.non_interactive = true;
  EXPECT_EQ(run_mode_of(both), RunMode::BannerOnly);
  Cli console;
  console.non_interactive = true;
  EXPECT_EQ(run_mode_of(console), RunMode::Console);
  EXPECT_EQ(run_mode_of(Cli{}), RunMode::Window);
}

}  // namespace
}  // namespace varo
