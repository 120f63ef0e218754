#include "install/download.h"

#include <gtest/gtest.h>

#include "core/sha256.h"
#include "fake_windows.h"
#include "recording_sink.h"

namespace varo {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindows;
using testing::RecordingSink;

constexpr const char* kHttps = "https://portal.example";
constexpr const char* kBuildUrl = "https://portal.example/static/downloads/varo-agent/windows/varo-agent.exe";
constexpr const char* kVersionUrl = "https://portal.example/static/downloads/varo-agent/windows/version.json";

std::string build_bytes(size_t n = 4096) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  return bytes;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class DownloadTest : public ::testing::Test {
 protected:
  FakeWindows fw;
  System sys = fw.system();
  RecordingSink sys_progress{sys};
  std::string body = build_bytes();
  std::string digest = sha256_hex(body);
  std::string staged_path() {
    return std::string(R"(C:\Users\admin\AppData\Local\Temp\varo-agent-)") + temp_file_stem(sys) + ".exe";
  }
  void serve_build(const std::string& server = kHttps) {
    fw.serve(agent_build_url(server), 200, body, "OK");
  }
  void publish(const std::string& server, const std::string& json) {
    fw.serve(version_json_url(server), 200, json, "OK");
  }
};

TEST_F(DownloadTest, VerifiedBuildIsStagedWithItsDigest) {
  serve_build();
  publish(kHttps, R"({"version": "1.2.3", "sha256": ")" + digest + "\"}");
  const std::string expected_path = staged_path();

  auto staged = download_agent(sys, sys_progress, kHttps);

  ASSERT_TRUE(staged) << staged.error().one_line();
  EXPECT_EQ(staged->path, expected_path);
  EXPECT_EQ(staged->sha256, digest);
  EXPECT_EQ(fw.file(expected_path), body);
  EXPECT_EQ(fw.out, std::string("Downloading varo-agent.exe from ") + kBuildUrl + "\n" +
                        "Verified SHA-256 against server version.json: " + digest + "\n");
  ASSERT_EQ(fw.http_requests.size(), 2u);
  EXPECT_EQ(fw.http_requests[0].url, kVersionUrl);
  EXPECT_EQ(fw.http_requests[0].timeout, 15s);
  EXPECT_EQ(fw.http_requests[1].url, kBuildUrl);
  EXPECT_EQ(fw.http_requests[1].timeout, 120s);
  for (const auto& request : fw.http_requests) EXPECT_EQ(request.user_agent, "varo-installer/0.1.0");
}

// What version.json can look like, over https (the certificate authenticates the server) and
// over plain http (only a published digest does).
TEST_F(DownloadTest, ChecksumVariants) {
  const std::string note = "Note: server did not publish version.json; skipping SHA-256 verification (4096 bytes downloaded).\n";
  const std::string verified = "Verified SHA-256 against server version.json: " + digest + "\n";
  const std::string mismatch_newline = "SHA-256 mismatch for varo-agent.exe: expected " + digest +
                                       "\n, got " + digest + ". Aborting before any install action.";
  const std::string mismatch_space = "SHA-256 mismatch for varo-agent.exe: expected   " + digest +
                                     " , got " + digest + ". Aborting before any install action.";
  struct Case {
    const char* name;
    std::optional<std::string> json;  // nullopt: 404
    std::optional<HttpFailure> failure;
    uint16_t status = 200;
    std::string https_line;   // printed after "Downloading..." when the run goes on
    std::string https_error;  // or the failure over https
    bool http_refused;        // over plain http: refused for want of a digest
  } cases[] = {
      {"lower-case digest", R"({"sha256":")" + digest + "\"}", {}, 200, verified, "", false},
      {"upper-case digest", R"({"sha256":")" + upper(digest) + "\"}", {}, 200, verified, "", false},
      {"digest with trailing newline", R"({"sha256":")" + digest + "\\n\"}", {}, 200, "", mismatch_newline, false},
      {"digest with spaces", R"({"sha256":"  )" + digest + " \"}", {}, 200, "", mismatch_space, false},
      {"other digest", R"({"sha256":")" + std::string(64, '0') + "\"}", {}, 200, "",
       "SHA-256 mismatch for varo-agent.exe: expected " + std::string(64, '0') + ", got " + digest +
           ". Aborting before any install action.", false},
      {"404", std::nullopt, {}, 404, note, "", true},
      {"500", R"({"sha256":")" + digest + "\"}", {}, 500, note, "", true},
      {"empty array", "[]", {}, 200, note, "", true},
      {"not JSON", "sha256=" + digest, {}, 200, note, "", true},
      {"JSON followed by text", R"({"sha256":")" + digest + "\"} trailing", {}, 200, note, "", true},
      {"JSON followed by white space", R"({"sha256":")" + digest + "\"} \r\n", {}, 200, verified, "", false},
      {"no sha256 key", R"({"version":"1"})", {}, 200, note, "", true},
      {"sha256 not a string", R"({"sha256":12})", {}, 200, note, "", true},
      {"send failure", std::nullopt,
       HttpFailure{HttpFailure::Stage::Send, "error sending request for url (x)", "refused"}, 200, note, "", true},
      {"body failure", std::nullopt,
       HttpFailure{HttpFailure::Stage::Body, "error decoding response body for url (x)", ""}, 200, note, "", true},
  };
  for (const auto& c : cases) {
    for (const std::string server : {"https://portal.example", "http://portal.example"}) {
      SCOPED_TRACE(std::string(c.name) + " over " + server);
      FakeWindows local;
      System s = local.system();
      RecordingSink s_progress{s};
      local.serve(agent_build_url(server), 200, body);
      if (c.failure) local.fail_http(version_json_url(server), *c.failure);
      else if (c.json) local.serve(version_json_url(server), c.status, *c.json);
      auto staged = download_agent(s, s_progress, server);
      const std::string first = "Downloading varo-agent.exe from " + agent_build_url(server) + "\n";
      bool https = server.starts_with("https");
      if (!https && c.http_refused) {
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error().one_line(),
                  "refusing to install " + agent_build_url(server) +
                      ": it was downloaded over plain HTTP and the server published no SHA-256 to "
                      "verify it against, so nothing proves it is the server's build. Publish the "
                      "build's \"sha256\" in " + version_json_url(server) +
                      ", or give the installer an https:// server URL. Aborting before any install action.");
        EXPECT_EQ(local.out, first);
      } else if (!c.https_error.empty()) {
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error().one_line(), c.https_error);
        EXPECT_TRUE(staged.error().causes().empty());
        EXPECT_EQ(local.out, first);
      } else {
        ASSERT_TRUE(staged) << staged.error().one_line();
        EXPECT_EQ(local.out, first + c.https_line);
        EXPECT_EQ(local.file(staged->path), body);
      }
      if (!staged) {
        EXPECT_EQ(local.files.size(), 0u) << "nothing may be staged";
      }
    }
  }
}

TEST_F(DownloadTest, SizeLimit) {
  for (size_t size : {size_t{0}, size_t{1023}, size_t{1024}}) {
    SCOPED_TRACE(size);
    FakeWindows local;
    System s = local.system();
    RecordingSink s_progress{s};
    local.serve(agent_build_url(kHttps), 200, std::string(size, 'x'));
    auto staged = download_agent(s, s_progress, kHttps);
    if (size < 1024) {
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error().one_line(), std::string("downloaded agent from ") + kBuildUrl + " is only " +
                                               std::to_string(size) +
                                               " bytes \u2014 the server may not be serving the real binary");
    } else {
      EXPECT_TRUE(staged);
    }
  }
}

TEST_F(DownloadTest, ClientFailuresCarryTheirContext) {
  struct Case {
    const char* name;
    std::optional<HttpFailure> failure;
    uint16_t status;
    std::string expected;
  } cases[] = {
      {"builder", HttpFailure{HttpFailure::Stage::Build, "builder error for url (u)", "bad proxy"}, 0,
       "building HTTP client: builder error for url (u): bad proxy"},
      {"send", HttpFailure{HttpFailure::Stage::Send, "error sending request for url (u)", "operation timed out"}, 0,
       std::string("GET ") + kBuildUrl + ": error sending request for url (u): operation timed out"},
      {"send without detail", HttpFailure{HttpFailure::Stage::Send, "error sending request for url (u)", ""}, 0,
       std::string("GET ") + kBuildUrl + ": error sending request for url (u)"},
      {"body", HttpFailure{HttpFailure::Stage::Body, "error decoding response body for url (u)", "reset"}, 0,
       std::string("reading body of ") + kBuildUrl + ": error decoding response body for url (u): reset"},
      {"404", std::nullopt, 404,
       std::string("downloading ") + kBuildUrl + ": HTTP status client error (404 Not Found) for url (" + kBuildUrl + ")"},
      {"400", std::nullopt, 400,
       std::string("downloading ") + kBuildUrl + ": HTTP status client error (400 Bad Request) for url (" + kBuildUrl + ")"},
      {"503", std::nullopt, 503,
       std::string("downloading ") + kBuildUrl + ": HTTP status server error (503 Service Unavailable) for url (" + kBuildUrl + ")"},
      {"599", std::nullopt, 599,
       std::string("downloading ") + kBuildUrl + ": HTTP status server error (599 <unknown status code>) for url (" + kBuildUrl + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows local;
    System s = local.system();
    RecordingSink s_progress{s};
    if (c.failure) local.fail_http(kBuildUrl, *c.failure);
    else local.serve(kBuildUrl, c.status, body, "whatever the server says");
    auto staged = download_agent(s, s_progress, kHttps);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().one_line(), c.expected);
    EXPECT_EQ(local.out, std::string("Downloading varo-agent.exe from ") + kBuildUrl + "\n");
  }
}

TEST_F(DownloadTest, StatusOutsideTheErrorRangeStillDownloads) {
  fw.serve(kBuildUrl, 203, body);
  EXPECT_TRUE(download_agent(sys, sys_progress, kHttps));
}

TEST_F(DownloadTest, UnwritableStagingFileFailsWithItsPath) {
  serve_build();
  fw.temp_dir = R"(C:\Missing\Temp)";
  auto staged = download_agent(sys, sys_progress, kHttps);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().one_line(), R"(writing C:\Missing\Temp\varo-agent-)" + temp_file_stem(sys) +
                                           ".exe: " + FakeWindows::kPathNotFound);
}

TEST_F(DownloadTest, TrailingSlashesLeaveOneSlashBeforeStatic) {
  serve_build();
  ASSERT_TRUE(download_agent(sys, sys_progress, "https://portal.example///"));
  ASSERT_EQ(fw.http_requests.size(), 2u);
  EXPECT_EQ(fw.http_requests[0].url, kVersionUrl);
  EXPECT_EQ(fw.http_requests[1].url, kBuildUrl);
  EXPECT_EQ(previous_build_url("http://h:1//"),
            "http://h:1/static/downloads/varo-agent/windows/previous/varo-agent.exe");
}

TEST_F(DownloadTest, TempFileStem) {
  fw.pid = 0x1f40;
  fw.system_ns = int64_t{0x17a2b3c4d5e6f708};
  EXPECT_EQ(temp_file_stem(sys), "1f40-17a2b3c4d5e6f708");
  fw.advance(1ns);
  EXPECT_EQ(temp_file_stem(sys), "1f40-17a2b3c4d5e6f709") << "a later run gets another name";
  fw.system_ns = int64_t{-5};
  EXPECT_EQ(temp_file_stem(sys), "1f40-0") << "a clock before 1970 reads as 0";
  fw.system_ns = std::nullopt;
  EXPECT_EQ(temp_file_stem(sys), "1f40-0");
}

TEST(JudgeBuild, SchemeAndDigest) {
  const std::string sha(64, 'a');
  struct Case {
    const char* name;
    const char* url;
    std::optional<std::string> published;
    BuildTrust expected;
  } cases[] = {
      {"https with match", "https://p/x", std::string(64, 'A'), BuildTrust::DigestMatch},
      {"http with match", "http://p/x", sha, BuildTrust::DigestMatch},
      {"http with mismatch", "http://p/x", std::string(64, 'b'), BuildTrust::DigestMismatch},
      {"https with mismatch", "https://p/x", sha + " ", BuildTrust::DigestMismatch},
      {"https without digest", "https://p/x", std::nullopt, BuildTrust::TlsOnly},
      {"HTTPS upper-case scheme", "HTTPS://p/x", std::nullopt, BuildTrust::TlsOnly},
      {"http without digest", "http://p/x", std::nullopt, BuildTrust::Unverifiable},
      {"no scheme without digest", "p/x", std::nullopt, BuildTrust::Unverifiable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_build(c.url, c.published, sha), c.expected);
  }
}

}  // namespace
}  // namespace varo
