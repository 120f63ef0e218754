/*
 * Tests resolve_settings, which merges a JSON payload stamped as a footer on the installer's own
 * image with the command-line options into InstallSettings. Each case builds an image with or
 * without that footer, hands it to a FakeWindows and resolves the case's Cli against it. A given
 * option overrides the payload value by value after trimming Unicode spaces and trailing slashes;
 * an option that is exactly empty counts as not given, but one made only of spaces is given and
 * resolves to empty. Failures must carry exact messages with no causes and print nothing. The
 * support mode's text form is checked to round-trip exactly.
 */
#include "startup/settings.h"

#include <gtest/gtest.h>

#include "fake_windows.h"
#include "startup/cli.h"
#include "startup/payload.h"

namespace varo {
namespace {

// Compared byte for byte with the error's one_line() text, so any change to the wording must be
// made here too.
constexpr const char* kNoServer =
    "no server URL available. Re-download the Windows installer from the Varo portal "
    "(Sites \xE2\x86\x92 your site \xE2\x86\x92 'Download Windows installer'); that copy is pre-stamped with "
    "this site's server URL and enrollment key.";
constexpr const char* kNoKey =
    "no enrollment key available. Re-download the Windows installer from the Varo portal "
    "(Sites \xE2\x86\x92 your site \xE2\x86\x92 'Download Windows installer'); that copy is pre-stamped with "
    "this site's enrollment key.";

// The values a successful case must resolve to; non_interactive is only true when the Cli asks for
// it.
struct Expected {
  std::string server_url, site_id, enrollment_key;
  SupportMode mode;
  bool non_interactive = false;
};

// settings and message are exclusive: a case with settings must succeed, one without must fail
// with message.
struct Case {
  const char* name;
  std::optional<std::string> payload_json;  // nullopt: the un-stamped build
  Cli cli;
  std::optional<Expected> settings;  // nullopt: `message` is expected
  std::string message;
};

// A payload that gives all four members, so any option in a case is an override of a real value.
constexpr const char* kAdHocPayload =
    R"({"server_url":"https://portal.example","site_id":"site-1","enrollment_key":"key-1","support_mode":"ad_hoc"})";

// Builds a Cli positionally; the sixth member is always false in these tests.
Cli cli_with(std::optional<std::string> server, std::optional<std::string> site, std::optional<std::string> code,
             std::optional<std::string> mode, bool non_interactive = false) {
  return Cli{std::move(server), std::move(site), std::move(code), std::move(mode), non_interactive, false};
}

// Resolves the case's command line on a fake machine whose installer carries its payload.
Result<InstallSettings> resolve_with(testing::FakeWindows& fw, const Case& c) {
  // The image is the MZ signature followed by 300 zero bytes, with the encoded footer appended at
  // its end only when the case has a payload.
  std::string exe = "MZ" + std::string(300, '\0');
  if (c.payload_json) exe += encode_footer(*c.payload_json);
  // resolve_settings finds the payload in the bytes the fake gives as its own image.
  fw.own_image = exe;
  System sys = fw.system();
  return resolve_settings(sys, c.cli);
}

TEST(ResolveSettingsTest, MergesOptionsOverPayloadValueByValue) {
  const Case cases[] = {
      {"stamped, no options", kAdHocPayload, Cli{},
       Expected{"https://portal.example", "site-1", "key-1", SupportMode::AdHoc}, ""},
      {"server override with trailing slashes", kAdHocPayload, cli_with("https://other.example//", {}, {}, {}),
       Expected{"https://other.example", "site-1", "key-1", SupportMode::AdHoc}, ""},
      {"un-stamped with server and code", std::nullopt, cli_with("https://s", {}, "c", {}, true),
       Expected{"https://s", "", "c", SupportMode::Persistent, true}, ""},
      {"empty support mode option counts as not given", kAdHocPayload, cli_with({}, {}, {}, ""),
       Expected{"https://portal.example", "site-1", "key-1", SupportMode::AdHoc}, ""},
      {"command line mode wins", kAdHocPayload, cli_with({}, {}, {}, "persistent"),
       Expected{"https://portal.example", "site-1", "key-1", SupportMode::Persistent}, ""},
      {"spaces and slashes stripped", std::nullopt, cli_with("   https://s.example//", " \u3000site\u00a0", "\tk\u2003", {}),
       Expected{"https://s.example", "site", "k", SupportMode::Persistent}, ""},
      {"empty site option keeps the payload's", kAdHocPayload, cli_with({}, "", {}, {}),
       Expected{"https://portal.example", "site-1", "key-1", SupportMode::AdHoc}, ""},
      {"payload without support mode", R"({"server_url":"https://p/","site_id":"","enrollment_key":"k"})", Cli{},
       Expected{"https://p", "", "k", SupportMode::Persistent}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeWindows fw;
    auto r = resolve_with(fw, c);
    // On failure the error's one-line text is printed, so a broken case shows why.
    ASSERT_TRUE(r.has_value()) << r.error().one_line();
    EXPECT_EQ(r->server_url, c.settings->server_url);
    EXPECT_EQ(r->site_id, c.settings->site_id);
    EXPECT_EQ(r->enrollment_key, c.settings->enrollment_key);
    EXPECT_EQ(r->support_mode, c.settings->mode);
    EXPECT_EQ(r->non_interactive, c.settings->non_interactive);
  }
}

// Order matters: the capitalised mode option fails as an unsupported mode although the server is
// missing too, so the mode is checked first. The mode text is echoed exactly as typed, spaces
// included. A payload the resolver rejects gives nothing, so its server counts as missing, as does
// a footer whose JSON is cut off.
TEST(ResolveSettingsTest, FailuresCarryTheExactMessagesInCheckOrder) {
  const Case cases[] = {
      {"un-stamped, no options", std::nullopt, Cli{}, std::nullopt, kNoServer},
      {"un-stamped, server only", std::nullopt, cli_with("https://s", {}, {}, {}), std::nullopt, kNoKey},
      {"capitalised mode is checked before the missing server", std::nullopt, cli_with({}, {}, {}, "Persistent"),
       std::nullopt, "unsupported support mode: Persistent"},
      {"mode text kept as typed", kAdHocPayload, cli_with({}, {}, {}, " ad_hoc "), std::nullopt,
       "unsupported support mode:  ad_hoc "},
      {"unsupported mode from the payload", R"({"server_url":"s","site_id":"","enrollment_key":"k","support_mode":"AD_HOC"})",
       Cli{}, std::nullopt, "unsupported support mode: AD_HOC"},
      {"rejected payload is ignored as a whole", R"({"server_url":"https://s","site_id":"x","enrollment_key":"","support_mode":"bogus"})",
       Cli{}, std::nullopt, kNoServer},
      {"server of spaces overrides the payload", kAdHocPayload, cli_with("   ", {}, {}, {}), std::nullopt, kNoServer},
      {"code of ideographic spaces overrides the payload", kAdHocPayload, cli_with({}, {}, "\u3000\u3000", {}),
       std::nullopt, kNoKey},
      {"server of slashes alone", std::nullopt, cli_with(" // ", {}, "k", {}), std::nullopt, kNoServer},
      {"damaged footer behaves as none", std::string("{\"server_url\":\"s\""), cli_with({}, {}, "k", {}),
       std::nullopt, kNoServer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeWindows fw;
    auto r = resolve_with(fw, c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().one_line(), c.message);
    // A settings failure is a single message with no chain of causes.
    EXPECT_TRUE(r.error().causes().empty());
    // Resolving prints nothing itself; reporting is left to the caller.
    EXPECT_TRUE(fw.out.empty());
    EXPECT_TRUE(fw.err.empty());
  }
}

// No image is set, so reading it fails and the run proceeds as un-stamped: the options alone must
// supply server and key, and an empty site option is accepted.
TEST(ResolveSettingsTest, UnreadableExecutableIsTreatedAsUnstamped) {
  testing::FakeWindows fw;  // the exe file does not exist in the fake
  System sys = fw.system();
  auto r = resolve_settings(sys, cli_with("https://s/", "", "k", "ad_hoc"));
  ASSERT_TRUE(r.has_value()) << r.error().one_line();
  EXPECT_EQ(r->server_url, "https://s");
  EXPECT_EQ(r->support_mode, SupportMode::AdHoc);
}

TEST(SupportModeTest, TextFormsRoundTripExactly) {
  EXPECT_EQ(support_mode_text(SupportMode::Persistent), "persistent");
  EXPECT_EQ(support_mode_text(SupportMode::AdHoc), "ad_hoc");
  EXPECT_EQ(parse_support_mode("ad_hoc"), SupportMode::AdHoc);
  EXPECT_EQ(parse_support_mode("persistent"), SupportMode::Persistent);
  // Parsing is an exact match: case, hyphen, missing underscore, trailing space and the empty
  // string are all rejected.
  for (const char* bad : {"", "Ad_hoc", "adhoc", "ad-hoc", "persistent ", "PERSISTENT"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_support_mode(bad).has_value());
  }
}

}  // namespace
}  // namespace varo
