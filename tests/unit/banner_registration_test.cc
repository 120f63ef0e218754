/*
 * Tests update_banner_registration and the reg.exe argument helpers against a FakeWindows machine.
 * RegistrationMachine sets up the fake so that the installer's own image is kProgram followed by a
 * stamped footer, and every reg.exe command is answered with reg_answer; cases overwrite either
 * one before the call. The ad-hoc cases check that the copy written to where::kSupportExe is the
 * program with its stamp cut off, and that one reg.exe add run follows. The persistent cases check
 * that both the copy and the Run value are removed whatever reg.exe answers.
 */
#include "install/support_session/banner_registration.h"

#include <gtest/gtest.h>

#include "core/locations.h"
#include "fake_windows.h"
#include "signed_pe.h"
#include "stamp_tool.h"
#include "startup/payload.h"

namespace varo::testing {
namespace {

// The explicit length keeps the bytes after the embedded NUL, which the char-pointer constructor
// would drop.
const std::string kProgram = std::string("MZ\x90\0 the installer as built", 28);
// The enrollment key written into the stamp; copies are searched for it to show that no setting
// travels with them.
const std::string kKey = "ENROLL-SECRET-7f3a";
// The exact argv expected for adding the Run value: the HKLM Run key, the value name, REG_SZ, the
// quoted support path with --banner-only, and /f so an existing value is overwritten without a
// prompt.
const std::string kAddArgs[] = {"add", R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run)", "/v", "VaroAdHocSupport",
                                "/t",  "REG_SZ", "/d", R"("C:\Program Files\Varo\varo-support.exe" --banner-only)", "/f"};

// A machine whose running installer is a stamped file and whose reg.exe answers as scripted.
struct RegistrationMachine {
  RegistrationMachine() {
    // The lambda captures this, so each reg.exe call gets whatever reg_answer holds at the time of
    // the call; nullopt declines every other program.
    fw.on_command([this](const RecordedCommand& c) -> std::optional<Result<CommandOutput>> {
      if (c.program != "reg.exe") return std::nullopt;
      return reg_answer;
    });
    // Starts every case from a stamped image, so the default path has a footer to strip.
    fw.own_image = stamped();
    (void)fw.create_directories(where::kInstallDir);
  }
  // The unstamped program bytes followed by an encoded footer whose JSON carries kKey and the
  // ad_hoc mode.
  std::string stamped() const {
    return kProgram + encode_footer(R"({"server_url":"https://p.test","site_id":"s","enrollment_key":")" + kKey +
                                    R"(","support_mode":"ad_hoc"})");
  }
  // Keeps only reg.exe argument vectors, in the order they ran, so the tests compare exactly the
  // registry edits.
  std::vector<std::vector<std::string>> reg_runs() const {
    std::vector<std::vector<std::string>> runs;
    for (const auto& c : fw.commands) {
      if (c.program != "reg.exe") continue;  // the end task's schtasks runs are tested on their own
      // Each reg.exe run is also checked here for zero creation flags.
      EXPECT_EQ(c.flags, 0u) << "reg.exe runs without creation flags";
      runs.push_back(c.args);
    }
    return runs;
  }

  FakeWindows fw;
  System sys = fw.system();
  // The default answer is exit code 0 with reg.exe's success text, so registration succeeds unless
  // a case changes it.
  Result<CommandOutput> reg_answer = CommandOutput{0, "The operation completed successfully.\r\n", ""};
};

// Lets TEST_F bodies use fw and sys directly. AdHocFailures builds a fresh RegistrationMachine for
// each case instead, so one arrangement cannot leak into the next.
class BannerRegistration : public ::testing::Test, public RegistrationMachine {};

TEST_F(BannerRegistration, ArgumentVectors) {
  EXPECT_EQ(run_value_data(), "\"C:\\Program Files\\Varo\\varo-support.exe\" --banner-only");
  EXPECT_EQ(run_value_add_args(), std::vector<std::string>(std::begin(kAddArgs), std::end(kAddArgs)));
  EXPECT_EQ(run_value_delete_args(),
            (std::vector<std::string>{"delete", R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run)", "/v",
                                      "VaroAdHocSupport", "/f"}));
}

TEST_F(BannerRegistration, AdHocCopyCarriesNoPayloadAndTheRunValueIsSet) {
  // The copy must equal kProgram exactly. It must not contain the key or end in the payload magic.
  // The registry must see exactly one add.
  ASSERT_TRUE(update_banner_registration(sys, SupportMode::AdHoc));
  std::string copy = fw.file(where::kSupportExe).value_or("missing");
  EXPECT_EQ(copy, kProgram);
  EXPECT_EQ(copy.find(kKey), std::string::npos);
  EXPECT_FALSE(copy.ends_with(kPayloadMagic));
  EXPECT_EQ(reg_runs(), (std::vector<std::vector<std::string>>{run_value_add_args()}));

  // A second ad-hoc run replaces the copy and sets the value again.
  fw.put_file(where::kSupportExe, "older copy");
  ASSERT_TRUE(update_banner_registration(sys, SupportMode::AdHoc));
  EXPECT_EQ(fw.file(where::kSupportExe), kProgram);
  // Two commands in all means one reg.exe add per run and nothing else started.
  EXPECT_EQ(fw.commands.size(), 2u);
}

// The installer as the build (and a signing step) leaves it, stamped the way operators stamp it:
// the copy must be exactly what was stamped, and a signed one keeps a signature that verifies.
TEST_F(BannerRegistration, AdHocCopyOfAStampedInstallerIsTheInstallerAsBuilt) {
  const std::string json = R"({"server_url":"https://p.test","site_id":"s","enrollment_key":")" + kKey +
                           R"(","support_mode":"ad_hoc"})";
  struct Case {
    const char* name;
    bool pe32_plus;
    std::string built;
    bool footer_inside_signature;
  };
  // Only the unsigned build expects the footer outside a signature; both signed builds are stamped
  // inside their certificate table.
  const Case cases[] = {
      {"unsigned PE32+", true, pe_test::unsigned_pe(true), false},
      {"signed PE32+ with checksum", true, pe_test::signed_pe({}), true},
      {"signed PE32, no checksum, two certificates", false, pe_test::signed_pe({false, {16, 1240}, false}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stamped = stamp::stamp_bytes(c.built, json);
    ASSERT_TRUE(stamped.has_value()) << stamped.error().message();
    // Signed: the footer grew the signature's lengths, so a cut at the footer would break it.
    const size_t entry = pe_test::security_entry(c.pe32_plus);
    // The two 32-bit values read at the security directory entry sum to the stamped size only when
    // the table runs to the file's end, that is, when the footer sits inside it.
    EXPECT_EQ(pe_test::get32(*stamped, entry) + pe_test::get32(*stamped, entry + 4) == stamped->size(),
              c.footer_inside_signature);
    fw.own_image = *stamped;
    ASSERT_TRUE(update_banner_registration(sys, SupportMode::AdHoc));
    const std::string copy = fw.file(where::kSupportExe).value_or("missing");
    // Whatever the layout, the copy is the build byte for byte, so a signed copy's signature still
    // matches its bytes.
    EXPECT_EQ(copy, c.built);
    EXPECT_EQ(copy.find(kKey), std::string::npos);
    EXPECT_EQ(copy.find(kPayloadMagic), std::string::npos);
  }
  // Stamped by appending behind the signature: the copy is the signed file all the same.
  const std::string signed_file = pe_test::signed_pe({});
  // Here the footer follows the signed bytes instead of growing the certificate table, and
  // stripping it must still give the signed file.
  fw.own_image = signed_file + encode_footer(json);
  ASSERT_TRUE(update_banner_registration(sys, SupportMode::AdHoc));
  EXPECT_EQ(fw.file(where::kSupportExe), signed_file);
}

TEST_F(BannerRegistration, UnstampedProgramIsCopiedAsItIs) {
  // Covers an image with no footer, one shorter than any footer could be, and an empty image; each
  // is copied unchanged.
  for (const std::string& program : {kProgram, std::string("tiny"), std::string()}) {
    // Traced by size because the empty case would otherwise show a blank name.
    SCOPED_TRACE(program.size());
    fw.own_image = program;
    ASSERT_TRUE(update_banner_registration(sys, SupportMode::AdHoc));
    EXPECT_EQ(fw.file(where::kSupportExe), program);
  }
}

TEST_F(BannerRegistration, AdHocFailures) {
  struct Case {
    const char* name;
    std::function<void(RegistrationMachine&)> arrange;
    std::string error;
    // Whether the support copy should exist after the failure.
    bool copy_written;
  } cases[] = {
      {"copy target in use",
       [](RegistrationMachine& t) { t.fw.fault(where::kSupportExe).write_denied = true; },
       "installing reboot-safe ad-hoc support banner: Access is denied. (os error 5)", false},
      {"footer length cannot be right",
       [](RegistrationMachine& t) {
         std::string bad = t.stamped();
         // The length field is eight little-endian bytes starting 24 from the end. Setting byte 0
         // to 0x7f and byte 7 to 0x01 makes it read 2^56 + 127 = 72057594037928063, as the
         // expected message shows.
         bad[bad.size() - 24] = '\x7f';  // the length field's low byte
         bad[bad.size() - 17] = '\x01';  // and a high byte: far beyond the file
         t.fw.own_image = bad;
       },
       "installing reboot-safe ad-hoc support banner: embedded payload length 72057594037928063 is out of range "
       "(file size 159)",
       false},
      {"footer inside the signature damaged",
       [](RegistrationMachine& t) {
         std::string bad = *stamp::stamp_bytes(pe_test::signed_pe({}), R"({"server_url":"https://p.test","site_id":"",)"
                                                                         R"("enrollment_key":"k"})");
         // The first byte after the original signed file is the start of the zero padding that
         // stamping puts in front of the JSON.
         bad[pe_test::signed_pe({}).size()] = 'x';  // the zero padding in front of the JSON
         t.fw.own_image = bad;
       },
       "installing reboot-safe ad-hoc support banner: the payload footer inside the signature is damaged (its "
       "padding is not zeros); refusing to guess where the signed bytes end",
       false},
      {"own file unreadable", [](RegistrationMachine& t) { t.fw.own_image_denied = true; },
       "installing reboot-safe ad-hoc support banner: opening the installer's own file: Access is denied. (os error 5)",
       false},
      {"reg.exe cannot start", [](RegistrationMachine& t) { t.reg_answer = fail("program not found"); },
       "registering ad-hoc support banner at user logon: program not found", true},
      {"reg.exe refuses",
       [](RegistrationMachine& t) {
         // The stray 0xff byte is not valid UTF-8 and shows up in the message as U+FFFD.
         t.reg_answer = CommandOutput{1, "", "ERROR: Access is denied.\xff\r\n"};
       },
       "failed to register ad-hoc support banner: ERROR: Access is denied.\uFFFD\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistrationMachine t;
    c.arrange(t);
    auto done = update_banner_registration(t.sys, SupportMode::AdHoc);
    // The copy is written before reg.exe runs. Failures in reading the image or writing the copy
    // leave no file behind, while failures at reg.exe leave the copy in place.
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().one_line(), c.error);
    // A copy written before reg.exe failed stays.
    EXPECT_EQ(t.fw.has_file(where::kSupportExe), c.copy_written);
  }
}

TEST_F(BannerRegistration, PersistentRemovesBothAndIgnoresEveryFailure) {
  struct Case {
    const char* name;
    bool copy_present;
    Result<CommandOutput> reg;
  } cases[] = {
      {"both present", true, CommandOutput{0, "", ""}},
      {"no value", false, CommandOutput{1, "", "ERROR: The system was unable to find the specified registry key or value.\r\n"}},
      {"reg.exe missing", true, fail("program not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared across cases, so the command record is cleared to keep reg_runs to
    // this case.
    fw.commands.clear();
    if (c.copy_present) fw.put_file(where::kSupportExe, "copy");
    reg_answer = c.reg;
    // Persistent mode reports success even when the value is absent or reg.exe cannot start, and
    // it still removes the copy.
    EXPECT_TRUE(update_banner_registration(sys, SupportMode::Persistent));
    EXPECT_FALSE(fw.has_file(where::kSupportExe));
    EXPECT_EQ(reg_runs(), (std::vector<std::vector<std::string>>{run_value_delete_args()}));
  }
}

}  // namespace
}  // namespace varo::testing
