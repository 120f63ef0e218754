/*
 * Tests the signed form of build metadata, the UTC timestamp parser and formatter, portal key
 * fingerprints, and the stamp tool's sign-version command. expected_bytes rebuilds the signed
 * layout by hand, so the comparison does not reuse the encoder under test. The sign-version tests
 * feed signed output back through parse_build_metadata and check_build_metadata, so signing and
 * checking are exercised together. The command test writes real files into a temporary folder
 * named after the process id and removes it at the end.
 */
#include "startup/build_metadata.h"

#include <gtest/gtest.h>

#include <vector>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/sha256.h"
#include "fake_windows.h"
#include "install/download/portal.h"
#include "install/download/signed_builds.h"
#include "portal_keys.h"
#include "stamp_tool.h"

namespace varo {
namespace {

// The label, then each member as an 8-byte little-endian length and its bytes: written out
// here by hand, independent of the code under test.
std::string expected_bytes(const std::vector<std::string>& members) {
  // The label is 22 characters long and is followed by one zero byte, appended on the next line.
  std::string out("VARO_BUILD_METADATA_V1", 22);
  out += '\0';
  for (const std::string& member : members) {
    uint64_t n = member.size();
    // Little-endian: byte i holds bits 8i to 8i+7, so a five-character member is preceded by 05
    // and then seven zero bytes.
    for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
    out += member;
  }
  return out;
}

// Sixty-four hex characters, the shape a SHA-256 digest takes.
const std::string kSha(64, 'a');

TEST(BuildMetadataTest, SignedBytesAreTheLabelThenRoleShaVersionExpiresEachWithItsLength) {
  struct Case {
    const char* name;
    std::string json;
    std::vector<std::string> members;  // role, sha256, version, expires as signed
  };
  // The members are always signed in the order role, sha256, version, expires, whatever their
  // order in the JSON. Absent members and non-string members sign as empty strings.
  const Case cases[] = {
      {"current", R"({"sha256":")" + kSha + R"(","version":"1.4.2","expires":"2027-01-01T00:00:00Z","role":"current"})",
       {"current", kSha, "1.4.2", "2027-01-01T00:00:00Z"}},
      {"previous", R"({"role":"previous","sha256":")" + kSha + R"(","version":"1.4.1","expires":"2027-01-01T00:00:00Z"})",
       {"previous", kSha, "1.4.1", "2027-01-01T00:00:00Z"}},
      {"absent role and expires are signed empty", R"({"sha256":")" + kSha + R"(","version":"1.4.2"})",
       {"", kSha, "1.4.2", ""}},
      {"a member that is not a string counts as absent", R"({"sha256":")" + kSha + R"(","version":142,"role":"current","expires":"x"})",
       {"current", kSha, "", "x"}},
      {"empty version", R"({"sha256":")" + kSha + R"(","version":"","role":"current","expires":"x"})",
       {"current", kSha, "", "x"}},
      {"escapes are signed unescaped", R"({"sha256":")" + kSha + R"(","version":"1\u002e2\"\\","role":"cur\u00e9","expires":"x"})",
       {"cur\xc3\xa9", kSha, "1.2\"\\", "x"}},
      {"other members are not signed", R"({"sha256":")" + kSha + R"(","version":"1","role":"current","expires":"x","note":"y","signature":"z"})",
       {"current", kSha, "1", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto metadata = parse_build_metadata(c.json);
    ASSERT_TRUE(metadata) << metadata.error().one_line();
    EXPECT_EQ(build_metadata_signed_bytes(*metadata), expected_bytes(c.members));
  }
  // The lengths keep members apart: moving a character from one member to the next changes the bytes.
  BuildMetadata one{"current", kSha, "1.2", "3", std::nullopt}, other{"current", kSha, "1.", "23", std::nullopt};
  // "1.2"+"3" and "1."+"23" join to the same text, but their length prefixes (3,1 against 2,2)
  // differ.
  EXPECT_NE(build_metadata_signed_bytes(one), build_metadata_signed_bytes(other));
  // Never the settings' label: a footer's signature cannot pass for a build's.
  EXPECT_FALSE(build_metadata_signed_bytes(one).starts_with(kPayloadSignatureLabel));
  // Parsing fails on a JSON array and on truncated JSON.
  EXPECT_FALSE(parse_build_metadata("[1]"));
  EXPECT_FALSE(parse_build_metadata("{"));
}

TEST(BuildMetadataTest, ReadsOnlyUtcTimesOfRfc3339) {
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
  };
  // Only the exact form YYYY-MM-DDTHH:MM:SS with an optional fraction and an upper-case Z is
  // accepted; the date must exist in the calendar.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-17T21:30:05Z", 1797543005},
      {"2024-02-29T23:59:59Z", 1709251199},        // a leap day
      {"2026-12-17T21:30:05.250Z", 1797543005},    // a fraction is allowed and dropped
      {"2025-02-29T00:00:00Z", std::nullopt},      // not a leap year
      {"2100-02-29T00:00:00Z", std::nullopt},      // nor is 2100
      {"2026-12-17T21:30:05+00:00", std::nullopt},  // UTC is written Z
      {"2026-12-17 21:30:05Z", std::nullopt},
      {"2026-12-17t21:30:05z", std::nullopt},
      {"2026-12-17T24:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-17T21:30:05.Z", std::nullopt},
      {"2026-12-17T21:30:05Z ", std::nullopt},
      {"2026-12-17", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_utc_timestamp(c.text);
    // Both sides must agree on whether the text parses before the seconds are compared.
    ASSERT_EQ(parsed.has_value(), c.seconds.has_value());
    if (!c.seconds) continue;
    EXPECT_EQ(*parsed, *c.seconds);
    std::string whole(c.text);
    // Formatting drops the fraction, so the expected text is cut at the dot and the Z put back:
    // "…05.250Z" becomes "…05Z".
    if (size_t dot = whole.find('.'); dot != std::string::npos) whole = whole.substr(0, dot) + "Z";
    EXPECT_EQ(format_utc_timestamp(*c.seconds), whole);
  }
}

TEST(BuildMetadataTest, KeyFingerprintIsTheSha256OfTheSubjectPublicKeyInfo) {
  // The PEM's base64 body is the DER that `openssl pkey -pubin -outform DER` writes.
  const std::string pem = testing::key_file("portal-test-a.pub.pem");
  // Drops the BEGIN line (up to the first newline) and everything from the END marker on, keeping
  // the base64 characters without line breaks.
  std::string b64;
  for (std::string_view line : {std::string_view(pem)}) {
    size_t start = line.find('\n') + 1, end = line.find("-----END");
    for (char c : line.substr(start, end - start))
      if (c != '\n' && c != '\r') b64 += c;
  }
  std::string der;
  uint32_t bits = 0;
  int count = 0;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (char c : b64) {
    if (c == '=') break;
    // Each character adds six bits; four characters make 24 bits, emitted as three bytes.
    bits = (bits << 6) | static_cast<uint32_t>(alphabet.find(c));
    if (++count == 4) {
      der += static_cast<char>(bits >> 16);
      der += static_cast<char>(bits >> 8);
      der += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  // A tail of three characters holds 18 bits, giving two bytes (shifts 10 and 2). A tail of two
  // holds 12 bits, giving one byte (shift 4).
  if (count == 3) {
    der += static_cast<char>(bits >> 10);
    der += static_cast<char>(bits >> 2);
  } else if (count == 2) {
    der += static_cast<char>(bits >> 4);
  }
  // A wrong decode would change the length, failing here before the hash comparison.
  ASSERT_EQ(der.size(), 91u);
  EXPECT_EQ(portal_key_fingerprint(testing::public_key("a")), sha256_hex(der));
  // Two different keys must not share a fingerprint.
  EXPECT_NE(portal_key_fingerprint(testing::public_key("a")), portal_key_fingerprint(testing::public_key("b")));
}

TEST(SignVersionTest, SignsTheMembersInstallersCheckAndRefusesWhatTheyWouldRefuse) {
  const std::string key = testing::key_file("portal-test-a.key.pem");
  const std::string json = R"({"sha256":")" + kSha + R"(","version":"1.4.2","expires":"2027-01-01T00:00:00Z"})";
  for (const char* role : {"current", "previous"}) {
    SCOPED_TRACE(role);
    auto signed_json = stamp::sign_version_json(json, role, key);
    ASSERT_TRUE(signed_json) << signed_json.error().one_line();
    auto metadata = parse_build_metadata(*signed_json);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->role, role);
    EXPECT_EQ(metadata->version, "1.4.2");
    // Signing adds a signature member that parsing reads back.
    ASSERT_TRUE(metadata->signature);
    // Signing again replaces the earlier signature: a portal refreshes before expiry.
    auto again = stamp::sign_version_json(*signed_json, role, key);
    ASSERT_TRUE(again) << again.error().one_line();
    EXPECT_EQ(parse_build_metadata(*again)->role, role);
  }
  struct Bad {
    const char* name;
    std::string json;
    const char* role;
    const char* says;
  };
  // Each says text is a substring the error must contain, not the whole message.
  const Bad bad[] = {
      {"role", json, "latest", "--role must be current or previous"},
      {"no version", R"({"sha256":")" + kSha + R"(","expires":"2027-01-01T00:00:00Z"})", "current", "\"version\""},
      {"unordered version", R"({"sha256":")" + kSha + R"(","version":"test","expires":"2027-01-01T00:00:00Z"})",
       "current", "installers can order"},
      {"no expiry", R"({"sha256":")" + kSha + R"(","version":"1"})", "current", "\"expires\""},
      {"local time", R"({"sha256":")" + kSha + R"(","version":"1","expires":"2027-01-01T00:00:00+01:00"})", "current",
       "UTC time"},
      {"short digest", R"({"sha256":"abc","version":"1","expires":"2027-01-01T00:00:00Z"})", "current", "64 hexadecimal"},
      {"no object", "[]", "current", "not a JSON object"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    auto refused = stamp::sign_version_json(b.json, b.role, key);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().one_line().find(b.says), std::string::npos) << refused.error().one_line();
  }
}

// The command as the portal runs it: the file is rewritten in place, and what it writes is what
// an installer with the matching key accepts, for the role it was signed for only.
TEST(SignVersionTest, TheCommandSignsTheFileInPlaceForInstallersToAccept) {
  // The process id in the folder name keeps parallel test runs apart.
  const auto dir = std::filesystem::temp_directory_path() / ("sign-version-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "version.json").string(), key = (dir / "portal.key").string();
  std::ofstream(file) << R"({"sha256":")" + kSha + R"(","version":"1.4.2","expires":"2027-01-01T00:00:00Z"})";
  std::ofstream(key) << testing::key_file("portal-test-a.key.pem");
  std::ostringstream out, err;

  // Exit code 0 and the confirmation line; the JSON file itself is overwritten with the signed
  // form.
  ASSERT_EQ(stamp::run({"sign-version", "--key", key, "--role", "previous", "--json", file}, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), "sign-version: signed " + file + " for the role previous\n");
  std::ifstream in(file);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  testing::FakeWindows fw;
  // Puts the fake clock at 1797543005 s, the 2026-12-17 instant checked above, before the 2027
  // expiry.
  fw.system_ns = int64_t{1797543005} * 1'000'000'000;  // 2026-12-17
  System sys = fw.system();
  const PayloadKey keys[] = {testing::public_key("a")};
  const PublishedBuild published = parse_published_build(written);
  auto previous = check_build_metadata(sys, SignedBuilds{true, keys}, published, "version.json", "previous", std::nullopt);
  ASSERT_TRUE(previous) << previous.error().one_line();
  EXPECT_EQ(previous->version, "1.4.2");
  EXPECT_FALSE(check_build_metadata(sys, SignedBuilds{true, keys}, published, "version.json", "current", std::nullopt));

  // Without --role the command exits with 1 and names the options it needs.
  EXPECT_EQ(stamp::run({"sign-version", "--key", key, "--json", file}, out, err), 1);
  EXPECT_NE(err.str().find("sign-version needs --key, --role and --json"), std::string::npos) << err.str();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varo
