/*
 * Tests the footer the installer carries at the end of its own file, and the parser for the JSON
 * inside it. The layout is the JSON, then its length as eight little-endian bytes, then the
 * 16-byte kPayloadMagic ending in a zero byte. read_payload_footer reads from the end: the magic,
 * then the length, then the JSON. A missing magic or an unreadable size means no payload, while a
 * bad length or a short read is an error. read_embedded_payload applies this to the running
 * program through its own handle, and parse_payload is strict about JSON form and types and
 * rejects a server or key that trims to nothing.
 */
#include "startup/payload.h"

#include <gtest/gtest.h>

#include "fake_windows.h"

namespace varo {
namespace {

// A path given a different footer further down, to show that the path is not what gets read.
constexpr const char* kExe = R"(C:\Users\admin\Downloads\varo-installer.exe)";
constexpr const char* kGoodJson =
    R"({"server_url":"https://portal.example","site_id":"site-1","enrollment_key":"k-123","support_mode":"ad_hoc"})";
// The OS wording for a seek before the start of a file; RecordingFile returns it for a negative
// offset, and the reader must produce the same text on its own.
constexpr const char* kNegativeSeek =
    "An attempt was made to move the file pointer before the beginning of the file. (os error 131)";

// Example: le64(2) is the byte 2 followed by seven zero bytes.
std::string le64(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// A file that records every read, to prove what the reader touches.
class RecordingFile : public ReadableFile {
 public:
  // When claimed_size is set, size() reports that value instead of the byte count.
  explicit RecordingFile(std::string bytes, std::optional<uint64_t> claimed_size = std::nullopt)
      : bytes_(std::move(bytes)), claimed_size_(claimed_size) {}
  Result<uint64_t> size() override { return claimed_size_.value_or(bytes_.size()); }
  Result<std::string> read_at(int64_t offset, size_t length) override {
    // Every call is recorded before any check, so even a refused read shows up in reads.
    reads.push_back({offset, length});
    if (offset < 0) return fail(kNegativeSeek);
    // reads already holds this call, so fail_after_reads = 1 lets the first read through and fails
    // the second.
    if (reads.size() > fail_after_reads) return fail("failed to fill whole buffer");
    // A read past the end fails rather than returning fewer bytes.
    if (static_cast<uint64_t>(offset) + length > bytes_.size()) return fail("failed to fill whole buffer");
    return bytes_.substr(static_cast<size_t>(offset), length);
  }
  std::vector<std::pair<int64_t, size_t>> reads;
  size_t fail_after_reads = SIZE_MAX;  // reads beyond this many come up short

 private:
  std::string bytes_;
  std::optional<uint64_t> claimed_size_;
};

TEST(PayloadFooterTest, StampedFileYieldsItsPayloadReadingOnlyTheFooter) {
  std::string exe(4096, 'M');
  RecordingFile file(exe + encode_footer(kGoodJson));
  auto r = read_payload_footer(file);
  ASSERT_TRUE(r.has_value()) << r.error().one_line();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, (Payload{"https://portal.example", "site-1", "k-123", "ad_hoc"}));
  // n is the file size: 4096 bytes of body, the JSON, 8 length bytes and 16 magic bytes.
  const int64_t n = static_cast<int64_t>(exe.size() + std::string_view(kGoodJson).size() + 24);
  const size_t l = std::string_view(kGoodJson).size();
  // Exactly three reads, in order: the 16-byte magic at the end, the 8-byte length before it, then
  // the JSON ending where the length starts; the body is never touched.
  std::vector<std::pair<int64_t, size_t>> expected{{n - 16, 16}, {n - 24, 8}, {n - 24 - static_cast<int64_t>(l), l}};
  EXPECT_EQ(file.reads, expected);
}

TEST(PayloadFooterTest, FilesWithoutAFooterHaveNoPayload) {
  std::string magic(kPayloadMagic);
  struct Case {
    const char* name;
    std::string bytes;
    size_t reads;
  };
  std::string almost = std::string(100, 'x') + encode_footer(kGoodJson);
  // The footer's last byte is the zero that ends the magic.
  almost.back() = '1';  // magic with its zero byte replaced
  // Files under 24 bytes, the size of length and magic together, are not read at all; otherwise,
  // one read of the last 16 bytes settles that no footer is there.
  const Case cases[] = {
      {"un-stamped build", std::string(5000, '\x90'), 1},
      {"empty file", "", 0},
      {"23 bytes even if they end in the magic", std::string(7, 'a') + magic, 0},
      {"magic without its zero byte", almost, 1},
      {"magic one byte early", std::string(100, 'x') + magic + std::string(1, '\0'), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingFile file(c.bytes);
    auto r = read_payload_footer(file);
    ASSERT_TRUE(r.has_value()) << r.error().one_line();
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(file.reads.size(), c.reads);
  }
}

TEST(PayloadFooterTest, BadLengthFieldsAreErrorsAndNeverReadBeforeTheFile) {
  std::string magic(kPayloadMagic);
  struct Case {
    const char* name;
    std::string prefix;  // bytes before the length field
    uint64_t length;
    std::string message;
  };
  // A body of 76 bytes plus 8 length bytes and 16 magic bytes makes N = 100, so the largest valid
  // length is 76.
  const std::string body(76, 'j');  // N = 76 + 24 = 100
  // Lengths of 0 and above N fail the range check. Lengths of 77 and 100 pass it but would put the
  // JSON start at 100-24-77 = -1 and 100-24-100 = -24, which is reported with the negative-seek
  // wording.
  const Case cases[] = {
      {"zero", body, 0, "embedded payload length 0 is out of range (file size 100)"},
      {"larger than the file", body, 101, "embedded payload length 101 is out of range (file size 100)"},
      {"huge", body, UINT64_MAX, "embedded payload length 18446744073709551615 is out of range (file size 100)"},
      {"N - 23", body, 77, kNegativeSeek},
      {"exactly N", body, 100, kNegativeSeek},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingFile file(c.prefix + le64(c.length) + magic);
    auto r = read_payload_footer(file);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().one_line(), c.message);
    // read_at records a call before refusing a negative offset, so this proves the reader gives
    // the negative-seek error without issuing such a read.
    for (const auto& [offset, length] : file.reads) EXPECT_GE(offset, 0);
  }
}

// Here the length is N - 24, so the JSON starts at offset 0 and the footer is the whole file.
TEST(PayloadFooterTest, LengthOfExactlyNMinus24IsTheWholeFile) {
  RecordingFile file(encode_footer(kGoodJson));
  auto r = read_payload_footer(file);
  ASSERT_TRUE(r.has_value()) << r.error().one_line();
  EXPECT_TRUE(r->has_value());
}

TEST(PayloadFooterTest, ShortReadsCarryTheirContext) {
  std::string stamped = std::string(50, 'x') + encode_footer(kGoodJson);
  struct Case {
    const char* name;
    size_t good_reads;
    std::string message;
  };
  // good_reads counts the reads that succeed: 0 fails the magic read, 1 fails the length read and
  // 2 fails the JSON read, and each error names the part being read.
  const Case cases[] = {
      {"magic", 0, "reading magic footer: failed to fill whole buffer"},
      {"length", 1, "reading length footer: failed to fill whole buffer"},
      {"json", 2, "reading embedded JSON: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingFile file(stamped);
    file.fail_after_reads = c.good_reads;
    auto r = read_payload_footer(file);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().one_line(), c.message);
  }
}

TEST(PayloadFooterTest, UnreadableSizeCountsAsAnEmptyFile) {
  class NoSize : public RecordingFile {
   public:
    using RecordingFile::RecordingFile;
    // A size that cannot be read is taken as 0: no read is made and the result is no payload, not
    // an error.
    Result<uint64_t> size() override { return fail("Access is denied. (os error 5)"); }
  };
  NoSize file(std::string(50, 'x') + encode_footer(kGoodJson));
  auto r = read_payload_footer(file);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(file.reads.empty());
}

// Through the program's own handle, never by path: the path may name other bytes by now.
TEST(PayloadFooterTest, ReadsTheRunningProgramThroughItsOwnHandle) {
  testing::FakeWindows fw;
  System sys = fw.system();
  // Opening the own file is denied, and the error says which file was being opened.
  fw.own_image_denied = true;
  auto none = read_embedded_payload(sys);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().one_line(), std::string("opening the installer's own file: ") + testing::FakeWindows::kAccessDenied);

  fw.own_image_denied = false;
  fw.own_image = "MZ" + std::string(200, '\0') + encode_footer(kGoodJson);
  // The path holds a footer with another key; getting "k-123" shows that the bytes came from the
  // running image, not from the file at that path.
  fw.put_file(kExe, "MZ" + std::string(200, '\0') +
                        encode_footer(R"({"server_url":"https://elsewhere.test","site_id":"","enrollment_key":"theirs"})"));
  auto r = read_embedded_payload(sys);
  ASSERT_TRUE(r.has_value()) << r.error().one_line();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->enrollment_key, "k-123");
}

TEST(ParsePayloadTest, AcceptsValidPayloads) {
  struct Case {
    const char* name;
    std::string json;
    Payload expected;
  };
  // An absent support_mode becomes "persistent" and unknown members are ignored, even when they
  // nest a server_url. Strings are kept untrimmed, and support_mode is not checked against known
  // modes at this stage.
  const Case cases[] = {
      {"support mode absent", R"({"server_url":"s","site_id":"","enrollment_key":"k"})", {"s", "", "k", "persistent"}},
      {"extra members ignored", R"({"x":[1,{"server_url":null}],"server_url":"s","site_id":"i","enrollment_key":"k","v":2})",
       {"s", "i", "k", "persistent"}},
      {"strings kept untrimmed", "{\"server_url\":\" s/ \",\"site_id\":\" i \",\"enrollment_key\":\"\\tk\"}",
       {" s/ ", " i ", "\tk", "persistent"}},
      {"support mode not validated here", R"({"server_url":"s","site_id":"i","enrollment_key":"k","support_mode":"Weird"})",
       {"s", "i", "k", "Weird"}},
      {"trailing JSON white space", "\r\n {\"server_url\":\"s\",\"site_id\":\"i\",\"enrollment_key\":\"k\"} \t\r\n",
       {"s", "i", "k", "persistent"}},
      {"escapes and non-ASCII", R"({"server_url":"https://h\u00e9.example","site_id":"Z\u00fcrich","enrollment_key":"k\"1"})",
       {"https://h\u00e9.example", "Z\u00fcrich", "k\"1", "persistent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_payload(c.json);
    ASSERT_TRUE(r.has_value()) << r.error().one_line();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(ParsePayloadTest, RejectsInvalidJsonWithTheParsingContext) {
  constexpr const char* kContext = "parsing embedded payload (the .exe may have been modified)";
  struct Case {
    const char* name;
    std::string json;
    std::string cause;  // empty: only the context is checked
  };
  // Duplicates are refused even for unknown members, and string members must be strings. Nothing
  // but JSON white space may follow the object, not even a NUL, and a byte order mark or invalid
  // UTF-8 is refused too.
  const Case cases[] = {
      {"duplicate member", R"({"server_url":"a","site_id":"i","enrollment_key":"k","server_url":"b"})",
       "duplicate field `server_url`"},
      {"duplicate unknown member", R"({"x":1,"server_url":"a","site_id":"i","enrollment_key":"k","x":2})",
       "duplicate field `x`"},
      {"missing site_id", R"({"server_url":"a","enrollment_key":"k"})", "missing field `site_id`"},
      {"missing enrollment_key", R"({"server_url":"a","site_id":""})", "missing field `enrollment_key`"},
      {"null member", R"({"server_url":"a","site_id":null,"enrollment_key":"k"})",
       "invalid type: null, expected a string for `site_id`"},
      {"null support mode", R"({"server_url":"a","site_id":"","enrollment_key":"k","support_mode":null})",
       "invalid type: null, expected a string for `support_mode`"},
      {"number member", R"({"server_url":"a","site_id":5,"enrollment_key":"k"})",
       "invalid type: integer, expected a string for `site_id`"},
      {"object member", R"({"server_url":{},"site_id":"","enrollment_key":"k"})",
       "invalid type: map, expected a string for `server_url`"},
      {"array top level", R"([{"server_url":"a","site_id":"","enrollment_key":"k"}])",
       "invalid type: sequence, expected a payload object"},
      {"string top level", R"("x")", "invalid type: string, expected a payload object"},
      {"trailing garbage", R"({"server_url":"a","site_id":"","enrollment_key":"k"}x)", ""},
      {"trailing NUL", std::string(R"({"server_url":"a","site_id":"","enrollment_key":"k"})") + '\0', ""},
      {"garbage after a NUL", std::string(R"({"server_url":"a","site_id":"","enrollment_key":"k"})") + '\0' + "junk", ""},
      {"trailing second object", R"({"server_url":"a","site_id":"","enrollment_key":"k"} {})", ""},
      {"byte order mark", "\xEF\xBB\xBF{\"server_url\":\"a\",\"site_id\":\"\",\"enrollment_key\":\"k\"}", ""},
      {"invalid UTF-8 in a string", "{\"server_url\":\"a\xFF\",\"site_id\":\"\",\"enrollment_key\":\"k\"}", ""},
      {"truncated", R"({"server_url":"a","site_id":"","enrol)", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_payload(c.json);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), kContext);
    // Each failure has the fixed context as its message and exactly one cause beneath it.
    ASSERT_EQ(r.error().causes().size(), 1u);
    if (!c.cause.empty()) {
      EXPECT_EQ(r.error().causes()[0], c.cause);
    }
  }
}

TEST(ParsePayloadTest, EmptyServerOrKeyAfterUnicodeTrimmingIsRejected) {
  struct Case {
    const char* name;
    std::string server, key;
    std::string message;
  };
  // Emptiness is judged after trimming Unicode white space, including U+3000, U+00A0 and
  // U+2028/U+2029; when both fields are empty, the server is the one named.
  const Case cases[] = {
      {"server of spaces", "   ", "k", "embedded payload has empty server_url"},
      {"server of ideographic and no-break spaces", "\u3000\u00a0\t", "k", "embedded payload has empty server_url"},
      {"empty key with valid server", "https://s", "", "embedded payload has empty enrollment_key"},
      {"key of line separators", "https://s", "\u2028\u2029", "embedded payload has empty enrollment_key"},
      {"both empty names the server", "", "", "embedded payload has empty server_url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Payload p{c.server, "", c.key, "persistent"};
    // payload_json escapes the fields, so the parser sees the same strings and only the emptiness
    // check can refuse them.
    auto r = parse_payload(payload_json(p));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().one_line(), c.message);
  }
}

TEST(PayloadFormatTest, FooterLayoutIsJsonLengthMagic) {
  std::string footer = encode_footer("{}");
  // Example: "{}" is followed by le64(2) and the 16 magic bytes, the zero included.
  EXPECT_EQ(footer, std::string("{}") + le64(2) + std::string("VARO_PAYLOAD_V1\0", 16));
  Payload p{"https://s", "", "k\"\\", "ad_hoc"};
  // A key holding a quote and a backslash survives payload_json and parse_payload unchanged.
  auto back = parse_payload(payload_json(p));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);
}

}  // namespace
}  // namespace varo
