#include "install/download/authenticode.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/der.h"
#include "core/locations.h"
#include "core/sha256.h"
#include "fake_windows.h"
#include "install/download/build_signer.h"
#include "install/download/download.h"
#include "install/download/portal.h"
#include "install/transaction/rollback.h"
#include "recording_sink.h"
#include "signed_pe.h"

namespace varo {
namespace {

using testing::FakeWindows;
using testing::RecordingSink;

// ---- a minimal DER writer and an Authenticode signer, independent of the reader under test

std::string tlv(uint8_t tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  if (content.size() < 0x80) {
    out += static_cast<char>(content.size());
  } else {
    std::string length;
    for (size_t n = content.size(); n; n >>= 8) length.insert(length.begin(), static_cast<char>(n & 0xFF));
    out += static_cast<char>(0x80 | length.size());
    out += length;
  }
  return out + std::string(content);
}
std::string seq(std::initializer_list<std::string> parts) {
  std::string content;
  for (const auto& part : parts) content += part;
  return tlv(0x30, content);
}
std::string oid(std::string_view content) { return tlv(0x06, content); }
std::string algorithm_id(std::string_view oid_content) { return seq({oid(oid_content), tlv(0x05, "")}); }

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

const std::string kSha1Oid{"\x2B\x0E\x03\x02\x1A", 5};
const std::string kSignedDataOid{"\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02", 9};
const std::string kIndirectDataOid{"\x2B\x06\x01\x04\x01\x82\x37\x02\x01\x04", 10};
const std::string kPeImageDataOid{"\x2B\x06\x01\x04\x01\x82\x37\x02\x01\x0F", 10};
const std::string kContentTypeOid{"\x2A\x86\x48\x86\xF7\x0D\x01\x09\x03", 9};
const std::string kMessageDigestOid{"\x2A\x86\x48\x86\xF7\x0D\x01\x09\x04", 9};
const std::string kRsaOid{"\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01", 9};

struct SignatureSpec {
  std::string file_digest;  // hex
  std::string digest_oid{kSha256Oid};
  std::string signer_oid{kSha256Oid};
  bool message_digest_right = true;
  std::string serial = "\x01";
};

std::string pkcs7(const SignatureSpec& spec) {
  const std::string indirect = seq({seq({oid(kPeImageDataOid), seq({})}),
                                    seq({algorithm_id(spec.digest_oid), tlv(0x04, unhex(spec.file_digest))})});
  std::string covered = unhex(sha256_hex(der_item(indirect)->content));
  if (!spec.message_digest_right) covered[0] ^= 1;
  const std::string attributes = seq({oid(kContentTypeOid), tlv(0x31, oid(kIndirectDataOid))}) +
                                 seq({oid(kMessageDigestOid), tlv(0x31, tlv(0x04, covered))});
  const std::string signer = seq({tlv(0x02, "\x01"), seq({seq({}), tlv(0x02, spec.serial)}),
                                  algorithm_id(spec.signer_oid), tlv(0xA0, attributes), algorithm_id(kRsaOid),
                                  tlv(0x04, "signature bytes")});
  const std::string signed_data = seq({tlv(0x02, "\x01"), tlv(0x31, algorithm_id(spec.signer_oid)),
                                       seq({oid(kIndirectDataOid), tlv(0xA0, indirect)}),
                                       tlv(0xA0, "certificates"), tlv(0x31, signer)});
  return seq({oid(kSignedDataOid), tlv(0xA0, signed_data)});
}

// The digest Authenticode signs, computed the plain way: the file without its checksum,
// security directory entry and certificate table (which ends the file).
std::string reference_digest(const std::string& file, size_t table_offset) {
  const size_t entry = pe_test::security_entry(true);
  std::string covered = file.substr(0, pe_test::kChecksumField) +
                        file.substr(pe_test::kChecksumField + 4, entry - pe_test::kChecksumField - 4) +
                        file.substr(entry + 8, table_offset - entry - 8);
  return sha256_hex(covered);
}

// An unsigned PE with a signature built by `tweak` from the right digest; `padding` lies in the
// certificate after the PKCS#7 message (a stamped installer's footer does).
std::string signed_file(std::string unsigned_pe, const std::function<void(SignatureSpec&)>& tweak,
                        std::string* message, std::string_view padding = "") {
  unsigned_pe.resize((unsigned_pe.size() + 7) / 8 * 8, '\0');
  const size_t table = unsigned_pe.size();
  SignatureSpec spec{reference_digest(unsigned_pe, table)};
  tweak(spec);
  *message = pkcs7(spec);
  std::string entry(8, '\0');
  entry += *message;
  entry += padding;
  pe_test::put32(entry, 0, static_cast<uint32_t>(entry.size()));
  pe_test::put16(entry, 4, 0x0200);
  pe_test::put16(entry, 6, 0x0002);
  entry.resize((entry.size() + 7) / 8 * 8, '\0');
  std::string file = unsigned_pe + entry;
  pe_test::put32(file, pe_test::security_entry(true), static_cast<uint32_t>(table));
  pe_test::put32(file, pe_test::security_entry(true) + 4, static_cast<uint32_t>(entry.size()));
  pe_test::put32(file, pe_test::kChecksumField, pe_test::reference_checksum(file));
  return file;
}

const Pkcs7Signer kVendor{"vendor-name-der", "CN=Varo Test Vendor", "vendor-key-der", true};

std::string program(char seed) {
  std::string pe = pe_test::unsigned_pe(true);
  for (size_t i = 0x400; i < 0x800; ++i) pe[i] = static_cast<char>(seed + i);
  return pe;
}

class SignerTest : public ::testing::Test {
 public:
  FakeWindows fw;
  System sys = fw.system();
  static constexpr const char* kBuild = R"(C:\Program Files\Varo\staging\varo-agent-1.exe)";

  void SetUp() override { (void)fw.create_directories(where::kStagingDir); }
  // Puts a file signed as `tweak` says at `path`; crypt32 finds `signer` in its signature.
  std::string sign(std::string_view path, char seed, const Pkcs7Signer& signer,
                   const std::function<void(SignatureSpec&)>& tweak = [](SignatureSpec&) {},
                   std::string_view padding = "") {
    std::string message;
    std::string file = signed_file(program(seed), tweak, &message, padding);
    fw.pkcs7_signers[message] = signer;
    fw.put_file(path, file);
    return file;
  }
  void sign_installer() {
    fw.own_image = sign(fw.exe_path, 'i', kVendor, [](SignatureSpec& s) { s.serial.assign(1, '\x07'); }, "footer!!stamped");
  }
};

TEST_F(SignerTest, ABuildIsAcceptedOnlyWithAValidSignatureByTheInstallersSigner) {
  struct Case {
    const char* name;
    std::function<void(SignerTest&)> build;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"same signer", [](SignerTest& t) { t.sign(kBuild, 'a', kVendor); }, nullptr},
      {"same signer, checksum field changed (outside the digest)",
       [](SignerTest& t) {
         std::string file = t.sign(kBuild, 'a', kVendor);
         pe_test::put32(file, pe_test::kChecksumField, 0);
         t.fw.put_file(kBuild, file);
       },
       nullptr},
      {"unsigned", [](SignerTest& t) { t.fw.put_file(kBuild, program('a')); }, "it carries no Authenticode signature"},
      {"not a PE file", [](SignerTest& t) { t.fw.put_file(kBuild, std::string(4096, 'x')); },
       "it carries no Authenticode signature"},
      {"a byte of the program changed after signing",
       [](SignerTest& t) {
         std::string file = t.sign(kBuild, 'a', kVendor);
         file[0x500] ^= 0x20;
         t.fw.put_file(kBuild, file);
       },
       "its Authenticode signature does not verify: the file's digest "},
      {"bytes added after the signature",
       [](SignerTest& t) { t.fw.put_file(kBuild, t.sign(kBuild, 'a', kVendor) + "appended"); },
       "its Authenticode signature does not verify: the file's digest "},
      {"signed digest not covered by the signed attributes",
       [](SignerTest& t) { t.sign(kBuild, 'a', kVendor, [](SignatureSpec& s) { s.message_digest_right = false; }); },
       "its Authenticode signature does not verify: the signed attributes do not cover the signed digest"},
      {"signature invalid",
       [](SignerTest& t) {
         Pkcs7Signer forged = kVendor;
         forged.signature_valid = false;
         t.sign(kBuild, 'a', forged);
       },
       "its Authenticode signature does not verify: the signature of CN=Varo Test Vendor over the signed digest is "
       "invalid"},
      {"other signer",
       [](SignerTest& t) { t.sign(kBuild, 'a', Pkcs7Signer{"other-der", "CN=Someone Else", "other-key", true}); },
       "it is signed by CN=Someone Else, another signer"},
      {"same name, other key",
       [](SignerTest& t) {
         t.sign(kBuild, 'a', Pkcs7Signer{kVendor.subject, kVendor.subject_text, "other-key", true});
       },
       "it is signed by CN=Varo Test Vendor with another key than the installer's"},
      {"SHA-1 file digest",
       [](SignerTest& t) {
         t.sign(kBuild, 'a', kVendor, [](SignatureSpec& s) {
           s.digest_oid = kSha1Oid;
           s.file_digest = s.file_digest.substr(0, 40);
         });
       },
       "does not use SHA-256"},
      {"PKCS#7 message crypt32 cannot decode",
       [](SignerTest& t) {
         t.sign(kBuild, 'a', kVendor);
         t.fw.pkcs7_signers.clear();
         t.sign_installer();
       },
       "its Authenticode signature cannot be read: the PKCS#7 signature cannot be decoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows fresh;
    fw.files = fresh.files;
    fw.own_image = fresh.own_image;
    fw.pkcs7_signers.clear();
    sign_installer();
    c.build(*this);
    auto checked = check_build_signer(sys, kBuild, "varo-agent.exe");
    if (!c.error) {
      ASSERT_TRUE(checked) << checked.error().one_line();
      EXPECT_EQ(*checked, "CN=Varo Test Vendor");
      continue;
    }
    ASSERT_FALSE(checked);
    const std::string message = checked.error().one_line();
    EXPECT_TRUE(message.starts_with("varo-agent.exe is refused: ")) << message;
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with("; this installer is signed by CN=Varo Test Vendor and installs only agent builds "
                                  "signed by the same signer"))
        << message;
  }
}

// Nothing authenticates the build when the installer is unsigned and the server is plain http://
// on another machine: the run says so. A signature, https or a loopback test portal each leave
// something (or nobody on a network) to trust.
TEST_F(SignerTest, AnUnsignedInstallerOverRemotePlainHttpIsWarnedAbout) {
  struct Case {
    const char* name;
    bool signed_installer;
    const char* server;
    bool warned;
  } cases[] = {
      {"unsigned, remote http", false, "http://portal.example.test", true},
      {"unsigned, remote http by address", false, "HTTP://10.0.0.5:8080", true},
      {"unsigned, a name that only starts like loopback", false, "http://127.0.0.1.example.test", true},
      {"unsigned, https", false, "https://portal.example.test", false},
      {"unsigned, loopback", false, "http://127.0.0.1:8080", false},
      {"unsigned, localhost", false, "http://localhost:8080", false},
      {"unsigned, IPv6 loopback", false, "http://[::1]:8080", false},
      {"signed, remote http", true, "http://portal.example.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signed_installer) sign_installer();
    else fw.own_image = "MZ unsigned installer";
    auto warning = unauthenticated_build_warning(sys, c.server);
    EXPECT_EQ(warning.has_value(), c.warned);
  }
  fw.own_image = "MZ unsigned installer";
  auto text = unauthenticated_build_warning(sys, "http://u:pw@portal.example.test/?k=1");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "WARNING: nothing authenticates the agent build this run installs: this installer is not signed and "
            "http://portal.example.test/ is plain http://, so the SHA-256 the build is checked against comes from "
            "the same unauthenticated server. Production installers must be signed or use an https:// server URL.");
}

TEST_F(SignerTest, AnUnsignedInstallerAcceptsAnyBuildAndADamagedSignatureOfItsOwnRefusesAll) {
  fw.put_file(kBuild, program('a'));
  auto unsigned_installer = check_build_signer(sys, kBuild, "varo-agent.exe");
  ASSERT_TRUE(unsigned_installer) << unsigned_installer.error().one_line();
  EXPECT_EQ(*unsigned_installer, std::nullopt);

  // A certificate table pointing past the end: there is no telling whom the installer trusts.
  fw.own_image = sign(fw.exe_path, 'i', kVendor);
  pe_test::put32(fw.own_image, pe_test::security_entry(true) + 4, 1 << 20);
  sign(kBuild, 'a', kVendor);
  auto refused = check_build_signer(sys, kBuild, "varo-agent.exe");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "varo-agent.exe cannot be checked against the installer's signer");
  EXPECT_NE(refused.error().one_line().find("reaches past the end of the file"), std::string::npos)
      << refused.error().one_line();

  // Nor when the installer cannot read its own file.
  fw.own_image_denied = true;
  auto unreadable = check_build_signer(sys, kBuild, "varo-agent.exe");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().one_line(), std::string("varo-agent.exe cannot be checked against the installer's "
                                                       "signer: reading the installer's own signature: ") +
                                               FakeWindows::kAccessDenied);
}

// The installer checks its own signature as it checks a build's: one that does not verify is a
// damaged or altered file, and nothing read from it can be trusted.
TEST_F(SignerTest, TheInstallersOwnSignatureMustVerify) {
  struct Case {
    const char* name;
    std::function<void(SignerTest&)> arrange;
    const char* error;  // nullptr: the signer is returned
  } cases[] = {
      {"intact", [](SignerTest&) {}, nullptr},
      {"a byte of the program changed after signing",
       [](SignerTest& t) { t.fw.own_image[0x500] ^= 0x01; },
       "its Authenticode signature does not verify: the file's digest "},
      {"the signer's signature is invalid",
       [](SignerTest& t) { t.fw.pkcs7_signers.begin()->second.signature_valid = false; },
       "its Authenticode signature does not verify: the signature of CN=Varo Test Vendor over the signed digest is "
       "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fw.pkcs7_signers.clear();
    fw.own_image = sign(fw.exe_path, 'i', kVendor);
    c.arrange(*this);
    auto signer = installer_signer(sys);
    if (!c.error) {
      ASSERT_TRUE(signer) << signer.error().one_line();
      ASSERT_TRUE(signer->has_value());
      EXPECT_EQ((*signer)->subject_text, "CN=Varo Test Vendor");
      continue;
    }
    ASSERT_FALSE(signer);
    const std::string message = signer.error().one_line();
    EXPECT_TRUE(message.starts_with("the installer's own file is damaged or was changed after it was signed: ")) << message;
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with("; download the installer again")) << message;
  }
}

TEST_F(SignerTest, TheDigestSkipsTheChecksumDirectoryEntryAndTableAndReadsInPieces) {
  // Bigger than one piece, so the ranges cross piece boundaries.
  std::string pe = pe_test::unsigned_pe(true);
  for (size_t i = 0; i < 600 * 1024; ++i) pe += static_cast<char>(i * 13);
  std::string message;
  const std::string file = signed_file(pe, [](SignatureSpec&) {}, &message);
  fw.put_file(kBuild, file);
  auto opened = fw.open_read(kBuild);
  ASSERT_TRUE(opened);
  auto signed_pe = read_signed_pe(**opened);
  ASSERT_TRUE(signed_pe && *signed_pe);
  EXPECT_EQ((*signed_pe)->pkcs7, message);
  auto digest = authenticode_sha256(**opened, file.size(), (*signed_pe)->table);
  ASSERT_TRUE(digest) << digest.error().one_line();
  EXPECT_EQ(*digest, reference_digest(file, (*signed_pe)->table.offset));
  auto content = parse_authenticode(message);
  ASSERT_TRUE(content) << content.error().one_line();
  EXPECT_EQ(content->file_digest, *digest);
}

TEST(DerTest, RejectsWhatIsNotOneWholeDefiniteItem) {
  struct Case {
    const char* name;
    std::string bytes;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"short form", std::string("\x04\x02hi", 4), true},
      {"long form", tlv(0x04, std::string(200, 'x')), true},
      {"length past the end", std::string("\x04\x05hi", 4), false},
      {"indefinite length", std::string("\x30\x80\x00\x00", 4), false},
      {"long form for a short length", std::string("\x04\x81\x02hi", 5), false},
      {"five length octets", std::string("\x04\x85\x00\x00\x00\x00\x01x", 8), false},
      {"multi-byte tag", std::string("\x1F\x01\x00", 3), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(der_item(c.bytes).has_value(), c.whole);
  }
  EXPECT_FALSE(der_items(std::string("\x04\x01x\x04", 4)));  // a trailing half item
}

// ---- the download and the rollback refuse a build of another signer before any change

constexpr const char* kHttps = "https://portal.example";

TEST_F(SignerTest, TheDownloadRefusesAnotherSignersBuildAndLeavesNothingStaged) {
  sign_installer();
  std::string message;
  const std::string other = signed_file(program('b'), [](SignatureSpec&) {}, &message);
  fw.pkcs7_signers[message] = Pkcs7Signer{"other-der", "CN=Someone Else", "other-key", true};
  fw.serve(agent_build_url(kHttps), 200, other, "OK");
  fw.serve(version_json_url(kHttps), 200, R"({"sha256": ")" + sha256_hex(other) + "\"}", "OK");
  RecordingSink progress{sys};

  auto staged = download_agent(sys, progress, kHttps);

  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().one_line(),
            "varo-agent.exe from " + agent_build_url(kHttps) +
                " is refused: it is signed by CN=Someone Else, another signer; this installer is signed by CN=Varo "
                "Test Vendor and installs only agent builds signed by the same signer. Aborting before any install "
                "action.");
  auto left = fw.list_files(where::kStagingDir);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());

  // The same signer's build is staged, and the run says whose signature it checked.
  const std::string good = sign(R"(C:\elsewhere.exe)", 'c', kVendor);
  fw.serve(agent_build_url(kHttps), 200, good, "OK");
  fw.serve(version_json_url(kHttps), 200, R"({"sha256": ")" + sha256_hex(good) + "\"}", "OK");
  auto accepted = download_agent(sys, progress, kHttps);
  ASSERT_TRUE(accepted) << accepted.error().one_line();
  EXPECT_EQ(fw.file(accepted->path), good);
  EXPECT_NE(fw.out.find("Verified Authenticode signature of varo-agent.exe: signed by CN=Varo Test Vendor, the "
                        "installer's own signer\n"),
            std::string::npos)
      << fw.out;
}

// The signer vouches for the version resource too: a signed installer does not install a build
// its signer once gave an older version than the installed build's, whatever the portal serves.
// The rollback's previous build is exempt: going back is its purpose.
TEST_F(SignerTest, ASignedInstallerHoldsTheBuildToTheInstalledVersionResource) {
  using Version = std::optional<std::pair<uint32_t, uint32_t>>;
  const Version v2{{0x00020000u, 0u}}, v2_0_0_1{{0x00020000u, 1u}}, v1_9{{0x00010009u, 0u}};
  struct Case {
    const char* name;
    bool signed_installer;
    std::optional<Version> installed;  // nullopt: no agent installed; a Version nullopt: no resource
    Version offered;
    const char* refusal;  // nullptr: staged
  };
  const Case cases[] = {
      {"signed, nothing installed", true, std::nullopt, v1_9, nullptr},
      {"signed, installed build without a version resource", true, Version{}, v1_9, nullptr},
      {"signed, newer", true, v1_9, v2, nullptr},
      {"signed, equal", true, v2, v2, nullptr},
      {"signed, newer in the fourth number", true, v2, v2_0_0_1, nullptr},
      {"signed, older", true, v2, v1_9, "the downloaded build is version 1.9.0.0, older than version 2.0.0.0"},
      {"signed, offered build without one", true, v2, Version{}, "carries no readable version resource"},
      {"unsigned installer, older", false, v2, v1_9, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fw.files.erase(FakeWindows::key(where::kAgentExe));
    if (c.signed_installer) sign_installer();
    else fw.own_image = "MZ unsigned installer";
    if (c.installed) fw.put_file(where::kAgentExe, pe_test::with_version_resource(program('o'), *c.installed, *c.installed ? 16 : 3));
    std::string message;
    const std::string build =
        signed_file(pe_test::with_version_resource(program('n'), c.offered, c.offered ? 16 : 3), [](SignatureSpec&) {}, &message);
    fw.pkcs7_signers[message] = kVendor;
    fw.serve(agent_build_url(kHttps), 200, build, "OK");
    fw.serve(version_json_url(kHttps), 200, R"({"sha256": ")" + sha256_hex(build) + "\"}", "OK");
    RecordingSink progress{sys};

    auto staged = download_agent(sys, progress, kHttps);

    if (!c.refusal) {
      ASSERT_TRUE(staged) << staged.error().one_line();
      EXPECT_EQ(fw.file(staged->path), build);
      staged->drop(sys);
      continue;
    }
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().one_line().starts_with("refusing the agent build: version resource check failed: "))
        << staged.error().one_line();
    EXPECT_NE(staged.error().one_line().find(c.refusal), std::string::npos) << staged.error().one_line();
    EXPECT_TRUE(staged.error().one_line().ends_with(". Aborting before any install action."));
    auto left = fw.list_files(where::kStagingDir);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
  }

  // The rollback takes an older previous build of the same signer.
  sign_installer();
  fw.put_file(where::kAgentExe, pe_test::with_version_resource(program('o'), v2));
  std::string message;
  const std::string previous = signed_file(pe_test::with_version_resource(program('p'), v1_9), [](SignatureSpec&) {}, &message);
  fw.pkcs7_signers[message] = kVendor;
  fw.serve(previous_build_url(kHttps), 200, previous, "OK");
  fw.serve(previous_version_json_url(kHttps), 200, R"({"sha256": ")" + sha256_hex(previous) + "\"}", "OK");
  RecordingSink progress{sys};
  auto taken = download_previous_build(sys, progress, kHttps);
  ASSERT_TRUE(taken) << taken.error().one_line();
  ASSERT_TRUE(*taken) << fw.out;
  EXPECT_EQ(fw.file((*taken)->path), previous);
}

TEST_F(SignerTest, TheRollbackDoesNotUseAnUnsignedPreviousBuild) {
  sign_installer();
  const std::string previous = program('p');
  fw.serve(previous_build_url(kHttps), 200, previous, "OK");
  fw.serve(previous_version_json_url(kHttps), 200, R"({"sha256": ")" + sha256_hex(previous) + "\"}", "OK");
  RecordingSink progress{sys};

  auto staged = download_previous_build(sys, progress, kHttps);

  ASSERT_TRUE(staged) << staged.error().one_line();
  EXPECT_EQ(*staged, std::nullopt);
  EXPECT_NE(fw.out.find("The previous build from " + previous_build_url(kHttps) +
                        " is refused: it carries no Authenticode signature; this installer is signed by CN=Varo Test "
                        "Vendor and installs only agent builds signed by the same signer; not using it.\n"),
            std::string::npos)
      << fw.out;
  auto left = fw.list_files(where::kStagingDir);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

}  // namespace
}  // namespace varo
