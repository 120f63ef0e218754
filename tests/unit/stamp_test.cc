/*
 * Tests the stamp tool's byte operations and its command line against the synthetic PE files from
 * signed_pe. An unsigned file is stamped as its bytes plus encode_footer(json). In a signed file
 * the footer goes inside the last certificate after zero padding, and only the directory size,
 * that certificate's dwLength and the checksum change. strip_footer must return the unstamped
 * bytes, and stamping again must replace the footer rather than stack a second one. program_digest
 * must match across a build and its stamped and signed copies, and the StampToolTest fixture
 * drives run() on files in a per-process temporary directory.
 */
#include "stamp_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "fake_windows.h"
#include "portal_keys.h"
#include "signed_pe.h"
#include "core/sha256.h"
#include "startup/payload_signature.h"

namespace varo::stamp {
namespace {

using namespace varo::pe_test;

namespace fs = std::filesystem;

// An MZ start and a "PE" tail around 500 zeros: enough for plain appending, but the digest case
// below refuses it as no program.
const std::string kExe = "MZ\x90" + std::string(500, '\0') + "PE";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void write(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(StampBytesTest, StampingTwiceReplacesTheFooterInsteadOfStacking) {
  auto once = stamp_bytes(kExe, R"({"server_url":"https://a","site_id":"","enrollment_key":"k1"})");
  ASSERT_TRUE(once.has_value()) << once.error().message();
  auto twice = stamp_bytes(*once, R"({"server_url":"https://b","site_id":"s","enrollment_key":"k2"})");
  ASSERT_TRUE(twice.has_value());
  // Only the second footer remains, directly after the original bytes.
  EXPECT_EQ(*twice, kExe + encode_footer(R"({"server_url":"https://b","site_id":"s","enrollment_key":"k2"})"));
  auto read_back = read_payload_footer(*twice);
  ASSERT_TRUE(read_back.has_value() && read_back->has_value());
  EXPECT_EQ((*read_back)->server_url, "https://b");
  EXPECT_EQ(strip_footer(*twice), kExe);
  // On a file without a footer, strip_footer returns the bytes unchanged rather than failing.
  EXPECT_EQ(strip_footer(kExe), kExe);
}

TEST(StampBytesTest, RefusesWhatTheInstallerWouldIgnore) {
  struct Case {
    const char* name;
    std::string json;
    std::string message_start;
  };
  const Case cases[] = {
      {"empty server after trimming", R"({"server_url":" \u3000 ","site_id":"","enrollment_key":"k"})",
       "the payload is not what the installer accepts: embedded payload has empty server_url"},
      {"empty key after trimming", R"({"server_url":"https://s","site_id":"","enrollment_key":"\u00a0"})",
       "the payload is not what the installer accepts: embedded payload has empty enrollment_key"},
      {"unsupported mode", R"({"server_url":"https://s","site_id":"","enrollment_key":"k","support_mode":"Ad_Hoc"})",
       "unsupported support mode: Ad_Hoc"},
      {"duplicate member", R"({"server_url":"https://s","site_id":"","enrollment_key":"k","site_id":""})",
       "the payload is not what the installer accepts: parsing embedded payload (the .exe may have been modified): duplicate field `site_id`"},
      {"bad JSON never echoes the key", R"({"server_url":"https://s","site_id":"","enrollment_key":"SECRET\q"})",
       "the payload is not what the installer accepts: parsing embedded payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = stamp_bytes(kExe, c.json);
    ASSERT_FALSE(r.has_value());
    // rfind from position 0 can only match at 0, so this checks for a prefix.
    EXPECT_EQ(r.error().message().rfind(c.message_start, 0), 0u) << r.error().message();
    // Holds in every case, including the last one, where the invalid escape \q sits right after
    // SECRET inside the key.
    EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos);
  }
}

TEST(StampBytesTest, DamagedFooterIsNotGuessedAt) {
  // The magic sits at the end, so a footer is announced, but the eight 0xff bytes before it leave
  // it unreadable; stripping must refuse rather than cut at a guess.
  std::string damaged = kExe + std::string(8, '\xff') + std::string(kPayloadMagic);
  auto r = strip_footer(damaged);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("damaged"), std::string::npos);
  EXPECT_FALSE(stamp_bytes(damaged, R"({"server_url":"s","site_id":"","enrollment_key":"k"})").has_value());
}

// Pads with spaces before the closing brace so the text is exactly `length` bytes and still
// parses. The base text is 60 bytes, so 64 adds four spaces; callers here pass at least 60.
std::string json_of_length(size_t length) {
  std::string json = R"({"server_url":"https://p","site_id":"","enrollment_key":"k"})";
  json.insert(json.size() - 1, std::string(length - json.size(), ' '));
  return json;
}

TEST(SignedStampTest, FooterGoesInsideTheCertificateTableAndStripGivesTheSignedBytesBack) {
  for (bool pe32_plus : {true, false}) {
    for (std::vector<uint32_t> certificates : {std::vector<uint32_t>{1237}, {1240}, {16, 1237}}) {
      for (bool with_checksum : {true, false}) {
        const std::string original = signed_pe({pe32_plus, certificates, with_checksum});
        const size_t entry = security_entry(pe32_plus), last = last_certificate(original, pe32_plus);
        // Eight consecutive lengths cover every remainder mod 8, so every padding size from 0 to 7
        // is exercised.
        for (size_t length = 64; length < 72; ++length) {
          SCOPED_TRACE(::testing::Message() << (pe32_plus ? "PE32+" : "PE32") << ", " << certificates.size()
                                          << " certificate(s), last dwLength " << certificates.back()
                                          << (with_checksum ? ", checksum" : ", no checksum") << ", JSON " << length);
          const std::string json = json_of_length(length);
          auto stamped = stamp_bytes(original, json);
          ASSERT_TRUE(stamped.has_value()) << stamped.error().message();
          const size_t grown = stamped->size() - original.size();
          EXPECT_EQ(grown % 8, 0u);
          // Worked example: a length of 66 gives 66 + 24 + (8 - 2) % 8 = 96 bytes of growth.
          EXPECT_EQ(grown, length + 24 + (8 - length % 8) % 8);
          // The zero padding comes first, right at the old end, and the footer closes the file.
          EXPECT_EQ(stamped->substr(original.size(), grown - length - 24), std::string(grown - length - 24, '\0'));
          EXPECT_TRUE(stamped->ends_with(encode_footer(json)));
          // Only the three fields the signature's digest skips have changed before the old end.
          EXPECT_EQ(get32(*stamped, entry + 4), get32(original, entry + 4) + grown);
          EXPECT_EQ(get32(*stamped, entry), get32(original, entry));
          // The last certificate's dwLength grows by the same amount: 1237 becomes 1333 for 96
          // bytes.
          EXPECT_EQ(get32(*stamped, last), get32(original, last) + grown);
          // After growing, the table still reaches exactly to the end of the file.
          EXPECT_EQ(get32(*stamped, entry) + get32(*stamped, entry + 4), stamped->size());
          // The checksum is recomputed only where the original had one; a zero field stays zero.
          EXPECT_EQ(get32(*stamped, kChecksumField), with_checksum ? reference_checksum(*stamped) : 0u);
          // With those three fields zeroed in both copies, every other byte up to the old end must
          // be identical.
          std::string masked = stamped->substr(0, original.size()), expected = original;
          for (size_t field : {entry + 4, last, kChecksumField}) {
            put32(masked, field, 0);
            put32(expected, field, 0);
          }
          EXPECT_EQ(masked, expected);

          auto read_back = read_payload_footer(*stamped);
          ASSERT_TRUE(read_back.has_value() && read_back->has_value());
          EXPECT_EQ((*read_back)->server_url, "https://p");
          EXPECT_EQ(strip_footer(*stamped), original);
          // length + 3 shifts the padding, yet restamping must equal a fresh stamp of the
          // original, so nothing of the first footer survives.
          auto restamped = stamp_bytes(*stamped, json_of_length(length + 3));
          ASSERT_TRUE(restamped.has_value()) << restamped.error().message();
          EXPECT_EQ(*restamped, stamp_bytes(original, json_of_length(length + 3)));
          EXPECT_NE(describe_signature(*stamped).find("certificate table holds the footer"), std::string::npos);
        }
      }
    }
  }
}

TEST(SignedStampTest, UnsignedAndOldStyleStampedFilesAreHandledAsSuch) {
  const std::string json = json_of_length(70);
  const std::string bare = unsigned_pe(true);
  // An unsigned file gets the footer appended directly, and describe_signature reports nothing for
  // it.
  EXPECT_EQ(stamp_bytes(bare, json), bare + encode_footer(json));
  EXPECT_EQ(describe_signature(bare + encode_footer(json)), "");

  // A signed file stamped by appending (outside the table): the footer moves inside.
  const std::string signed_file = signed_pe({});
  const std::string appended = signed_file + encode_footer(json);
  EXPECT_NE(describe_signature(appended).find("outside its certificate table"), std::string::npos);
  EXPECT_EQ(strip_footer(appended), signed_file);
  // Stamping the appended file must give the same result as stamping the signed file, so the
  // outside footer is dropped and a new one goes inside.
  EXPECT_EQ(stamp_bytes(appended, json), stamp_bytes(signed_file, json));
}

TEST(SignedStampTest, DamagedSignaturesAreRefusedWithTheReason) {
  const std::string good = signed_pe({});
  // table is the certificate table's file offset, read from the security directory entry.
  const size_t entry = security_entry(true), table = get32(good, entry);
  const std::string json = json_of_length(66);
  const std::string stamped = *stamp_bytes(good, json);
  // Returns a copy with one 32-bit field replaced, so each case starts from an unchanged file.
  auto with = [](std::string b, size_t at, uint32_t v) {
    put32(b, at, v);
    return b;
  };
  struct Case {
    const char* name;
    std::string file;
    std::string error_part;
  };
  std::string bad_padding = stamped;
  // A JSON length of 66 needs six padding zeros, so the byte at the old end is the first of them.
  bad_padding[good.size()] = 'x';
  // "table smaller than a header" keeps the offset but sets the size to 4, below the 8 bytes a
  // WIN_CERTIFICATE header takes. "footer longer than the certificate" writes 1304 over the first
  // four bytes of the 24-byte trailer.
  const Case cases[] = {
      {"file cut inside the table", good.substr(0, good.size() - 100), "reaches past the end of the file"},
      {"size beyond the file", with(good, entry + 4, 0x7FFFFFF0), "reaches past the end of the file"},
      {"offset beyond the file", with(good, entry, 0xFFFFFF00), "reaches past the end of the file"},
      {"table inside the headers", with(good, entry, 0x40), "cannot hold a certificate table"},
      {"table smaller than a header", with(with(good, entry + 4, 4), entry, table), "cannot hold a certificate table"},
      {"certificate of length 0", with(good, table, 0), "overruns the certificate table"},
      {"certificate longer than the table", with(good, table, 4000), "overruns the certificate table"},
      {"optional header cut off", good.substr(0, kOptional + 10), "optional header is truncated"},
      {"unknown optional header", with(good, kOptional, 0x1234), "unknown magic 0x1234"},
      {"footer padding not zeros", bad_padding, "padding is not zeros"},
      {"footer longer than the certificate", with(stamped, stamped.size() - 24, 1304),
       "does not fit inside the last certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = stamp_bytes(c.file, json);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
    // Only files ending in the magic look stamped; for those, strip_footer must refuse as well.
    if (c.file.ends_with(kPayloadMagic)) {
      EXPECT_FALSE(strip_footer(c.file).has_value());
    }
  }
  // Data after the signature that is not a footer: a footer behind it would break the signature.
  auto r = stamp_bytes(good + "trailing", json);
  // The plain signed file plus eight unrelated bytes is refused instead of getting a footer after
  // those bytes.
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("a footer after it would break the signature"), std::string::npos);
}

class StampToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs apart, and TearDown removes the whole directory.
    dir_ = fs::temp_directory_path() / ("varo-stamp-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    in_ = dir_ / "in.exe";
    write(in_, kExe);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Both streams are cleared first, so each check sees only this call's output.
  int tool(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return run(args, out_, err_);
  }
  fs::path dir_, in_;
  std::ostringstream out_, err_;
};

TEST_F(StampToolTest, StampShowStripRoundTripNeverPrintsTheKey) {
  fs::path out = dir_ / "out.exe", bare = dir_ / "bare.exe";
  ASSERT_EQ(tool({"stamp", "--input", in_, "--output", out, "--server", "https://p.example/", "--site", "s-1",
                  "--code", "TOPSECRET-KEY", "--support-mode", "ad_hoc"}),
            0)
      << err_.str();
  EXPECT_EQ(read(in_), kExe);  // the input is never touched
  auto payload = read_payload_footer(read(out));
  ASSERT_TRUE(payload.has_value() && payload->has_value());
  EXPECT_EQ(**payload, (Payload{"https://p.example/", "s-1", "TOPSECRET-KEY", "ad_hoc"}));

  ASSERT_EQ(tool({"show", out}), 0);
  EXPECT_EQ(out_.str(),
            "server_url: https://p.example/\nsite_id: s-1\nenrollment_key: <hidden, 13 bytes>\nsupport_mode: ad_hoc\n"
            "portal signature: none\n");
  EXPECT_EQ(out_.str().find("TOPSECRET"), std::string::npos);

  ASSERT_EQ(tool({"strip", "--input", out, "--output", bare}), 0);
  EXPECT_EQ(read(bare), kExe);
}

TEST_F(StampToolTest, JsonFileIsStampedAsGiven) {
  fs::path json = dir_ / "p.json", out = dir_ / "out.exe";
  const std::string text = "{\"server_url\":\"https://j\",\"site_id\":\"\",\"enrollment_key\":\"k\"}\n";
  write(json, text);
  ASSERT_EQ(tool({"stamp", "--input", in_, "--output", out, "--json", json}), 0) << err_.str();
  // The file's text goes in verbatim, trailing newline included, with no reformatting.
  EXPECT_EQ(read(out), kExe + encode_footer(text));
}

// What the installer's check says of the footer of `file` under a build carrying key "a".
Status installer_check(const std::string& file) {
  // The outer optional carries a read failure and the inner one whether a footer exists; both must
  // hold.
  auto payload = read_payload_footer(file);
  if (!payload || !*payload) return fail("no readable footer");
  testing::FakeWindows fw;
  // The only trusted key is the public half of "a".
  const PayloadKey keys[] = {testing::public_key("a")};
  return check_payload_signature(fw, **payload, keys);
}

TEST_F(StampToolTest, KeySignsTheSettingsForTheInstaller) {
  const fs::path key = fs::path(VARO_TEST_KEYS_DIR) / "portal-test-a.key.pem";
  const fs::path foreign = fs::path(VARO_TEST_KEYS_DIR) / "portal-test-foreign.key.pem";
  fs::path out = dir_ / "out.exe";
  ASSERT_EQ(tool({"stamp", "--input", in_, "--output", out, "--server", "https://p.example", "--code", "K-1",
                  "--key", key}),
            0)
      << err_.str();
  EXPECT_TRUE(installer_check(read(out)).has_value());
  ASSERT_EQ(tool({"show", out}), 0);
  EXPECT_NE(out_.str().find("portal signature: present"), std::string::npos) << out_.str();

  // Re-stamped with another key, or without one, the copy no longer passes.
  fs::path again = dir_ / "again.exe";
  // The signed output is the input here, so its footer and signature are replaced, not kept.
  ASSERT_EQ(tool({"stamp", "--input", out, "--output", again, "--server", "https://p.example", "--code", "K-1",
                  "--key", foreign}),
            0);
  // A wrong signature and a missing one give different messages.
  EXPECT_EQ(installer_check(read(again)).error().message(), kPayloadSignatureInvalid);
  fs::remove(again);
  ASSERT_EQ(tool({"stamp", "--input", out, "--output", again, "--server", "https://p.example", "--code", "K-1"}), 0);
  EXPECT_EQ(installer_check(read(again)).error().message(), kPayloadUnsigned);

  // A JSON file keeps its own text; the signature is one more member at its end.
  fs::path json = dir_ / "p.json", from_json = dir_ / "json.exe";
  const std::string text = "{\"server_url\":\"https://j\", \"site_id\":\"\",\"enrollment_key\":\"k\",\"note\":[1]}\n";
  write(json, text);
  ASSERT_EQ(tool({"stamp", "--input", in_, "--output", from_json, "--json", json, "--key", key}), 0) << err_.str();
  const std::string stamped = read(from_json);
  auto length = footer_json_length(stamped);
  ASSERT_TRUE(length.has_value() && length->has_value());
  // The JSON sits right before the 24-byte trailer, and footer_json_length gives its size.
  const std::string footer_json = stamped.substr(stamped.size() - 24 - **length, **length);
  // Dropping the final two bytes "}\n" leaves the original members with their own spacing, and the
  // signature follows them.
  EXPECT_TRUE(footer_json.starts_with(text.substr(0, text.size() - 2) + ",\"signature\":\"")) << footer_json;
  EXPECT_TRUE(footer_json.ends_with("\"}\n")) << footer_json;
  EXPECT_TRUE(installer_check(stamped).has_value());
}

TEST_F(StampToolTest, ErrorsExitNonZeroAndLeaveNoOutput) {
  fs::path out = dir_ / "out.exe", signed_json = dir_ / "signed.json";
  write(signed_json, R"({"server_url":"s","site_id":"","enrollment_key":"k","signature":"x"})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  // Every case must exit non-zero, print exactly the given line, create no output file and leave
  // the input as it was. "same file by another spelling" reaches the input through "." to show the
  // check compares files, not strings.
  const Case cases[] = {
      {"output equals input", {"stamp", "--input", in_, "--output", in_, "--server", "s", "--code", "k"},
       "error: --output must differ from --input; the input is never modified\n"},
      {"same file by another spelling",
       {"stamp", "--input", in_, "--output", (dir_ / "." / "in.exe").string(), "--server", "s", "--code", "k"},
       "error: --output must differ from --input; the input is never modified\n"},
      {"missing code", {"stamp", "--input", in_, "--output", out, "--server", "s"}, "error: --code is required (or --json)\n"},
      {"bad mode", {"stamp", "--input", in_, "--output", out, "--server", "s", "--code", "k", "--support-mode", "x"},
       "error: unsupported support mode: x (use persistent or ad_hoc)\n"},
      {"blank key", {"stamp", "--input", in_, "--output", out, "--server", "s", "--code", "  "},
       "error: the payload is not what the installer accepts: embedded payload has empty enrollment_key\n"},
      {"json with flags", {"stamp", "--input", in_, "--output", out, "--json", "x", "--server", "s"},
       "error: --json cannot be combined with --server\n"},
      {"missing input", {"stamp", "--input", (dir_ / "nope.exe").string(), "--output", out, "--server", "s", "--code", "k"},
       "error: cannot open " + (dir_ / "nope.exe").string() + " for reading\n"},
      {"show un-stamped", {"show", in_}, "error: " + in_.string() + " carries no payload footer\n"},
      {"unknown option", {"strip", "--input", in_, "--output", out, "--force", "1"}, "error: unknown option --force\n"},
      {"public key given to sign with",
       {"stamp", "--input", in_, "--output", out, "--server", "s", "--code", "k", "--key",
        std::string(VARO_TEST_KEYS_DIR) + "/portal-test-a.pub.pem"},
       "error: the signing key is not an unencrypted PEM private key\n"},
      {"key file missing",
       {"stamp", "--input", in_, "--output", out, "--server", "s", "--code", "k", "--key", (dir_ / "nokey.pem").string()},
       "error: cannot open " + (dir_ / "nokey.pem").string() + " for reading\n"},
      {"digest of a file that is no program", {"digest", in_},
       "error: " + in_.string() + ": not a PE file with a security directory; there is no program digest to take\n"},
      {"digest of two files", {"digest", in_, in_}, "error: digest takes exactly one file\n"},
      {"json already signed",
       {"stamp", "--input", in_, "--output", out, "--json", signed_json.string(), "--key",
        std::string(VARO_TEST_KEYS_DIR) + "/portal-test-a.key.pem"},
       "error: the payload already has a \"signature\" member; give it unsigned\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(tool(c.args), 0);
    EXPECT_EQ(err_.str(), c.error);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(read(in_), kExe);
  }
  // An unknown command or no arguments exits with 2; the errors above need only be non-zero.
  EXPECT_EQ(tool({"frobnicate"}), 2);
  EXPECT_EQ(tool({}), 2);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex();
}

TEST(ProgramDigestTest, TheBuildAndItsStampedAndSignedCopiesShareOneDigest) {
  const std::string json = json_of_length(70);
  for (bool pe32_plus : {true, false}) {
    SCOPED_TRACE(pe32_plus ? "PE32+" : "PE32");
    const std::string build = unsigned_pe(pe32_plus);
    auto digest = program_digest(build);
    ASSERT_TRUE(digest.has_value()) << digest.error().message();
    // Authenticode's digest of an unsigned file: every byte but the checksum and the security
    // directory entry (the entry lies after the checksum, so it is cut out first).
    std::string hashed = build;
    hashed.erase(security_entry(pe32_plus), 8);
    hashed.erase(kChecksumField, 4);
    // The build has no certificates, so its digest covers the whole file less those two fields.
    EXPECT_EQ(*digest, sha256_hex(hashed));

    struct Copy {
      const char* name;
      Result<std::string> bytes;
    };
    // Each copy is built here, and a failed build is reported by the has_value check below.
    const Copy copies[] = {
        {"stamped", stamp_bytes(build, json)},
        {"signed", signed_pe({pe32_plus, {1237}, true})},
        {"signed with two certificates, no checksum", signed_pe({pe32_plus, {16, 1237}, false})},
        {"signed, then stamped", stamp_bytes(signed_pe({pe32_plus, {1237}, true}), json)},
        {"signed, stamped, stamped again", stamp_bytes(*stamp_bytes(signed_pe({pe32_plus, {1240}, true}), json),
                                                       json_of_length(99))},
    };
    for (const auto& copy : copies) {
      SCOPED_TRACE(copy.name);
      ASSERT_TRUE(copy.bytes.has_value()) << copy.bytes.error().message();
      EXPECT_EQ(program_digest(*copy.bytes), *digest);
    }

    // Any other byte is the program's: a change to it shows, in the build and in its copies.
    for (size_t at : {size_t{0x500}, kChecksumField - 1, security_entry(pe32_plus) + 8}) {
      SCOPED_TRACE(at);
      std::string changed = build;
      changed[at] = static_cast<char>(changed[at] ^ 1);
      EXPECT_NE(program_digest(changed), *digest);
      // The change must also show through a stamped copy, so stamping does not hide program bytes.
      EXPECT_NE(program_digest(*stamp_bytes(changed, json)), *digest);
    }
  }

  // A file whose length is no multiple of 8 is hashed with the zeros signing would pad it with.
  const std::string odd = unsigned_pe(true) + "abc";
  auto odd_digest = program_digest(odd);
  ASSERT_TRUE(odd_digest.has_value()) << odd_digest.error().message();
  // 0x1403 bytes round up to 0x1408, so five explicit zeros hash the same as none.
  EXPECT_EQ(program_digest(odd + std::string(5, '\0')), *odd_digest);
  EXPECT_NE(program_digest(unsigned_pe(true)), *odd_digest);

  // The cut falls 100 bytes into the 1240-byte table, so the directory claims more than the file
  // holds.
  auto damaged = program_digest(signed_pe({}).substr(0, kBodyEnd + 100));
  ASSERT_FALSE(damaged.has_value());
  EXPECT_NE(damaged.error().message().find("reaches past the end of the file"), std::string::npos);
}

TEST_F(StampToolTest, DigestPrintsTheProgramDigestOfAnyCopy) {
  const fs::path build = dir_ / "build.exe", copy = dir_ / "copy.exe";
  write(build, unsigned_pe(true));
  ASSERT_EQ(tool({"stamp", "--input", build, "--output", copy, "--server", "https://p", "--code", "k"}), 0);
  ASSERT_EQ(tool({"digest", copy}), 0) << err_.str();
  // One line per file: the digest, two spaces, then the path.
  EXPECT_EQ(out_.str(), *program_digest(unsigned_pe(true)) + "  " + copy.string() + "\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(StampToolTest, ShowReportsADamagedFooterWithoutItsContent) {
  fs::path bad = dir_ / "bad.exe";
  write(bad, kExe + encode_footer(R"({"server_url":"s","site_id":"","enrollment_key":"SECRET\x"})"));
  // show exits with 1 here, and the message stops at the parse stage with none of the JSON text.
  EXPECT_EQ(tool({"show", bad}), 1);
  EXPECT_EQ(err_.str(), "error: the payload footer of " + bad.string() +
                            " is not valid: parsing embedded payload (the .exe may have been modified)\n");
}

}  // namespace
}  // namespace varo::stamp
