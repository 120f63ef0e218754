/*
 * Tests the portal signature over the settings stamped into the installer. payload_signed_bytes
 * lays out a label and then the four settings, each behind its length, so the field boundaries are
 * signed too. encode_payload_signature and decode_payload_signature map a 64-byte signature to one
 * canonical base64 text and refuse every other text. PayloadTrustTest drives resolve_settings on a
 * FakeWindows machine whose own image carries the footer. With keys, only a footer signed by one
 * of them is taken; with no keys, any footer is taken and a WARN is logged; without a readable
 * footer, nothing is verified.
 */
#include "startup/payload_signature.h"

#include <gtest/gtest.h>

#include "fake_windows.h"
#include "portal_keys.h"
#include "startup/cli.h"
#include "startup/log.h"
#include "startup/settings.h"

namespace varo {
namespace {

using testing::FakeWindows;
using testing::public_key;
using testing::signature_by;

// The support mode "persistent" is also what an absent support_mode member stands for, and the
// trailing slash of this server URL is gone from the resolved settings.
Payload sample() { return Payload{"https://portal.example/", "site-7", "KEY-7", "persistent"}; }

// ---- the signed bytes

std::string naive_concatenation(const Payload& p) {
  // The form that the length prefixes replace; each case below makes two payloads equal under it.
  return p.server_url + p.site_id + p.enrollment_key + p.support_mode;
}

TEST(PayloadSignedBytes, LayoutIsLabelThenLengthPrefixedFieldsInOrder) {
  const Payload p{"ab", "", "k", "ad_hoc"};
  using namespace std::string_literals;
  // The label ends in a NUL. Each field then follows its length as eight little-endian bytes, in
  // the order server, site, key, support mode: "ab" gets 2, the empty site gets 0 with nothing
  // after it, "k" gets 1 and "ad_hoc" gets 6. The unset signature adds no field.
  const std::string expected = "VARO_PAYLOAD_SIGNATURE_V1\0"s + "\x02\0\0\0\0\0\0\0ab"s + "\0\0\0\0\0\0\0\0"s +
                               "\x01\0\0\0\0\0\0\0k"s + "\x06\0\0\0\0\0\0\0ad_hoc"s;
  EXPECT_EQ(payload_signed_bytes(p), expected);
}

TEST(PayloadSignedBytes, PayloadsThatConcatenateAlikeSignDifferently) {
  // Eight bytes equal to the length prefix of a three-byte field, so a field can carry text that
  // reads like a boundary.
  const std::string prefix_like("\x03\0\0\0\0\0\0\0", 8);
  struct Case {
    const char* name;
    Payload a, b;
  };
  const Case cases[] = {
      {"a byte moves from server to site", {"https://ab", "c", "k", "persistent"}, {"https://a", "bc", "k", "persistent"}},
      {"site and key trade their boundary", {"https://s", "site", "key", "persistent"}, {"https://s", "sitek", "ey", "persistent"}},
      {"empty site against empty key", {"https://s", "", "xk", "persistent"}, {"https://s", "x", "k", "persistent"}},
      {"key swallows the support mode", {"https://s", "", "kad_hoc", "persistent"}, {"https://s", "", "k", "ad_hocpersistent"}},
      {"a field holding what looks like a length prefix",
       {"https://s" + prefix_like + "abc", "", "k", "persistent"}, {"https://s", prefix_like + "abc", "k", "persistent"}},
      {"a NUL inside a field against the boundary", {std::string("https://s\0", 10), "x", "k", "persistent"},
       {"https://s", std::string("\0x", 2), "k", "persistent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is a real collision of the naive form...
    ASSERT_EQ(naive_concatenation(c.a), naive_concatenation(c.b));
    // ...which the length prefixes resolve.
    EXPECT_NE(payload_signed_bytes(c.a), payload_signed_bytes(c.b));
  }
}

// ---- the member's text

TEST(PayloadSignatureText, RoundTripsAnySixtyFourBytes) {
  std::string bytes;
  // The values i*37+11, cut to a byte, spread the 64 bytes over many different values.
  for (int i = 0; i < 64; ++i) bytes += static_cast<char>(i * 37 + 11);
  const std::string text = encode_payload_signature(bytes);
  // Sixty-four bytes are 21 full three-byte groups plus one byte left over, so 22 groups of four
  // characters give 88, and the last group ends in "==".
  EXPECT_EQ(text.size(), 88u);
  auto back = decode_payload_signature(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, bytes);
  // The final group encodes the lone 0xff byte: its top six bits 111111 give '/', and its last two
  // bits 11 followed by four zero bits give 'w', then come two '='.
  EXPECT_EQ(encode_payload_signature(std::string(64, '\xff')).substr(84), "/w==");
}

TEST(PayloadSignatureText, AnythingButTheOneCanonicalFormIsRefused) {
  const std::string good = encode_payload_signature(std::string(64, '\x5a'));
  ASSERT_TRUE(decode_payload_signature(good).has_value());
  struct Case {
    const char* name;
    std::string text;
  };
  std::string unused_bits = good;
  unused_bits[85] = 'b';  // 'a' ends the encoding of 0x5a; 'b' sets one of the four unused bits
  std::string url_alphabet = good;
  url_alphabet[0] = '-';
  // Each case departs from the canonical text in one respect, and each must fail: the length,
  // padding, white space, alphabet and unused bits all have to match the form the encoder writes.
  const Case cases[] = {
      {"empty", ""},
      {"one character short", good.substr(1)},
      {"without padding", good.substr(0, 86)},
      {"a line break inside", good.substr(0, 40) + "\n" + good.substr(41)},
      {"a space in front", " " + good.substr(1)},
      {"three padding characters", good.substr(0, 85) + "==="},
      {"unused bits set", unused_bits},
      {"URL-safe alphabet", url_alphabet},
      {"a longer signature (DER form)", good + "AAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_payload_signature(c.text).has_value());
  }
}

// ---- the installer's check, through the settings

class PayloadTrustTest : public ::testing::Test {
 protected:
  // Resetting in both SetUp and TearDown keeps one test's log configuration from reaching the
  // next.
  void SetUp() override { log::reset_for_tests(); }
  void TearDown() override { log::reset_for_tests(); }

  // Resolves `cli` on a machine whose installer carries `json` as its footer (none: un-stamped).
  Result<InstallSettings> resolve(std::optional<std::string> json, std::vector<PayloadKey> keys, Cli cli = Cli{}) {
    // An "MZ" header and 300 zero bytes make the image body; the footer, when given, is appended
    // so that it ends the image.
    std::string exe = "MZ" + std::string(300, '\0');
    if (json) exe += encode_footer(*json);
    // These are the bytes the machine serves as the running installer's own file.
    fw_.own_image = exe;
    System sys = fw_.system();
    return resolve_settings(sys, cli, keys);
  }
  // The signature covers the fields as they are when this runs, so any later change to them in the
  // JSON breaks it.
  static std::string signed_json(const std::string& key_name, Payload p = sample()) {
    p.signature = signature_by(key_name, p);
    return payload_json(p);
  }

  FakeWindows fw_;
};

TEST_F(PayloadTrustTest, BuildWithKeysTakesOnlySettingsOneOfItsKeysSigned) {
  Payload tampered_source = sample();
  // Signed over the unchanged sample and then given another server, so the JSON carries a real
  // signature for different settings.
  tampered_source.signature = signature_by("a", sample());
  tampered_source.server_url = "https://attacker.example/";
  const std::string tampered = payload_json(tampered_source);
  const std::string flipped = [] {
    Payload p = sample();
    // Decoding the real signature, flipping the low bit of byte 10 and re-encoding keeps the text
    // canonical, so only verification can refuse it.
    std::string raw = *decode_payload_signature(signature_by("a", p));
    raw[10] = static_cast<char>(raw[10] ^ 0x01);
    p.signature = encode_payload_signature(raw);
    return payload_json(p);
  }();
  const std::string unsigned_json = payload_json(sample());
  // A signature member that is a number, not a string: it is refused as an invalid signature
  // rather than treated as absent or as an unreadable footer.
  const std::string number_signature =
      R"({"server_url":"https://portal.example/","site_id":"site-7","enrollment_key":"KEY-7","signature":7})";
  struct Case {
    const char* name;
    std::string json;
    std::vector<std::string> keys;
    std::string error;  // empty: accepted
  };
  // Rotation: the build may carry several keys, and a signature by any one of them is enough.
  const Case cases[] = {
      {"signed by the one key", signed_json("a"), {"a"}, ""},
      {"rotation: signed by the old key", signed_json("a"), {"a", "b"}, ""},
      {"rotation: signed by the new key", signed_json("b"), {"a", "b"}, ""},
      {"signed by a foreign key", signed_json("foreign"), {"a", "b"}, kPayloadSignatureInvalid},
      {"signed by the key the build dropped", signed_json("a"), {"b"}, kPayloadSignatureInvalid},
      {"no signature", unsigned_json, {"a"}, kPayloadUnsigned},
      {"server changed after signing", tampered, {"a"}, kPayloadSignatureInvalid},
      {"one bit of the signature flipped", flipped, {"a"}, kPayloadSignatureInvalid},
      {"signature of another JSON type", number_signature, {"a"}, kPayloadSignatureInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PayloadKey> keys;
    for (const auto& name : c.keys) keys.push_back(public_key(name));
    auto r = resolve(c.json, keys);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().one_line();
      // The resolved server URL has lost the sample's trailing slash.
      EXPECT_EQ(r->server_url, "https://portal.example");
      EXPECT_EQ(r->enrollment_key, "KEY-7");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().one_line(), c.error);
    }
  }
}

TEST_F(PayloadTrustTest, EverySettingIsCovered) {
  // Each of the four settings changed after signing breaks the signature.
  for (std::string Payload::*member :
       {&Payload::server_url, &Payload::site_id, &Payload::enrollment_key, &Payload::support_mode}) {
    Payload p = sample();
    p.signature = signature_by("a", p);
    // Each member is changed after signing: "x" is appended to the three free-text members, and
    // support_mode is switched to "ad_hoc".
    p.*member = member == &Payload::support_mode ? "ad_hoc" : p.*member + "x";
    SCOPED_TRACE(p.*member);
    auto r = resolve(payload_json(p), {public_key("a")});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), kPayloadSignatureInvalid);
  }
  // An absent support_mode is signed as "persistent", the value it stands for.
  Payload p = sample();
  const std::string signature = signature_by("a", p);
  // Hand-written JSON without support_mode, carrying the signature made over the sample, whose
  // support mode is "persistent".
  auto r = resolve(R"({"server_url":"https://portal.example/","site_id":"site-7","enrollment_key":"KEY-7","signature":")" +
                       signature + "\"}",
                   {public_key("a")});
  EXPECT_TRUE(r.has_value());
}

TEST_F(PayloadTrustTest, RefusedFooterIsNotRescuedByTheCommandLine) {
  // Every setting is also given on the command line, yet the refused footer still ends resolution
  // with the signature error.
  Cli all{"https://cli.example", "s", "c", "persistent", true, false};
  auto r = resolve(signed_json("foreign"), {public_key("a")}, all);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kPayloadSignatureInvalid);
}

TEST_F(PayloadTrustTest, WhatIsNoFooterStaysNoFooter) {
  // The un-stamped build with options: nothing to verify.
  auto r = resolve(std::nullopt, {public_key("a")}, Cli{"https://cli.example", {}, "c", {}, true, false});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(fw_.p256_verifications, 0);
  // A footer that cannot be read is dropped as before: the missing-server message, not a signature one.
  r = resolve(R"({"server_url":"https://a","site_id":"","enrollment_key":"k","server_url":"https://b"})",
              {public_key("a")});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("no server URL available"), std::string::npos);
  EXPECT_EQ(fw_.p256_verifications, 0);
}

TEST_F(PayloadTrustTest, KeyTheSystemCannotUse) {
  const PayloadKey a = public_key("a"), b = public_key("b");
  // The P-256 verifier of FakeWindows refuses key b, which it identifies by its raw xy bytes.
  fw_.p256_refused_keys.insert(std::string(reinterpret_cast<const char*>(b.xy.data()), b.xy.size()));
  // Alone, it must not be taken for a forged download.
  auto r = resolve(signed_json("a"), {b});
  ASSERT_FALSE(r.has_value());
  // The error carries the system's status instead of kPayloadSignatureInvalid, since the signature
  // could not be checked at all.
  EXPECT_EQ(r.error().one_line(),
            "the portal signature of the settings embedded in this installer cannot be checked: An invalid parameter "
            "was passed to a service or function. (NTSTATUS 0xC000000D)");
  // Beside a usable key it changes nothing.
  EXPECT_TRUE(resolve(signed_json("a"), {b, a}).has_value());
  r = resolve(signed_json("foreign"), {b, a});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kPayloadSignatureInvalid);
}

TEST_F(PayloadTrustTest, BuildWithoutKeysTakesAnyFooterAndLogsThatNothingAuthenticatesIt) {
  System sys = fw_.system();
  log::setup(sys);
  for (const std::string& json : {payload_json(sample()), signed_json("foreign")}) {
    SCOPED_TRACE(json);
    // With an empty key list, both the unsigned footer and the one signed by an unknown key are
    // accepted.
    auto r = resolve(json, {});
    ASSERT_TRUE(r.has_value()) << r.error().one_line();
    EXPECT_EQ(r->server_url, "https://portal.example");
  }
  // The un-stamped build has nothing to warn about.
  ASSERT_TRUE(resolve(std::nullopt, {}, Cli{"https://cli.example", {}, "c", {}, true, false}).has_value());
  log::reset_for_tests();
  const std::string log = fw_.file(R"(C:\ProgramData\Varo\installer.log)").value_or("");
  // The warning carries server_url as stamped, trailing slash included.
  const std::string warning =
      "WARN the settings embedded in this installer are unauthenticated: this build carries no portal key to check "
      "their signature server_url=\"https://portal.example/\"\n";
  // The warning appears once per stamped run, so twice, and the run with only command-line
  // settings adds none.
  size_t first = log.find(warning);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(warning, first + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("cli.example"), std::string::npos) << log;
  // A build without keys never attempts verification.
  EXPECT_EQ(fw_.p256_verifications, 0);
}

}  // namespace
}  // namespace varo
