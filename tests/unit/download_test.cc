/*
 * Tests download_agent, which fetches version.json and then the agent build from the server,
 * streams the build into a staging file while hashing it, and keeps it only if the published
 * digest and the URL scheme allow it. Every failure, whether a request error, a too-small or
 * too-large build, a digest mismatch, an unverifiable plain-HTTP build, a write fault or an unsafe
 * staging folder, leaves nothing staged. parse_published_build, judge_build, temp_file_stem and
 * the URL helpers are tested on their own. The fixture's FakeWindows serves routes and records
 * requests, output and files. Looping tests build a local FakeWindows per case so routes and files
 * do not carry over.
 */
#include "install/download/download.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/locations.h"
#include "core/sha256.h"
#include "fake_windows.h"
#include "install/download/build_trust.h"
#include "install/download/http_errors.h"
#include "install/download/portal.h"
#include "install/download/staged_download.h"
#include "recording_sink.h"

namespace varo {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindows;
using testing::RecordingSink;

// kBuildUrl and kVersionUrl are what agent_build_url and version_json_url give for kHttps, as the
// trailing-slash test checks.
constexpr const char* kHttps = "https://portal.example";
constexpr const char* kBuildUrl = "https://portal.example/static/downloads/varo-agent/windows/varo-agent.exe";
constexpr const char* kVersionUrl = "https://portal.example/static/downloads/varo-agent/windows/version.json";

// A fixed, varied byte pattern; the default of 4096 bytes is above the 1024-byte minimum a build
// must reach.
std::string build_bytes(size_t n = 4096) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  return bytes;
}

std::string upper(std::string text) {
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// What the staging folder holds; "(no folder)" when it cannot be listed.
std::vector<std::string> staged_names(FakeWindows& fw) {
  auto names = fw.list_files(where::kStagingDir);
  // list_files gives no value when the folder does not exist, so "(no folder)" tells that apart
  // from an empty folder.
  return names ? *names : std::vector<std::string>{"(no folder)"};
}

class DownloadTest : public ::testing::Test {
 protected:
  FakeWindows fw;
  // Members initialize in declaration order: sys needs fw, sys_progress needs sys, and digest
  // needs body.
  System sys = fw.system();
  RecordingSink sys_progress{sys};
  std::string body = build_bytes();
  std::string digest = sha256_hex(body);
  std::string staged_path() {
    // Uses the same temp_file_stem as download_agent, so it names the file the download will
    // write.
    return std::string(R"(C:\Program Files\Varo\staging\varo-agent-)") + temp_file_stem(sys) + ".exe";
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
  EXPECT_EQ(staged->version, "1.2.3");
  EXPECT_EQ(fw.file(expected_path), body);
  EXPECT_EQ(fw.out, std::string("Downloading varo-agent.exe from ") + kBuildUrl + "\n" +
                        "Verified SHA-256 against server version.json: " + digest + "\n");
  // version.json is always requested first, with a shorter timeout than the build.
  ASSERT_EQ(fw.http_requests.size(), 2u);
  EXPECT_EQ(fw.http_requests[0].url, kVersionUrl);
  EXPECT_EQ(fw.http_requests[0].timeout, 15s);
  EXPECT_EQ(fw.http_requests[1].url, kBuildUrl);
  EXPECT_EQ(fw.http_requests[1].timeout, 120s);
  // Both requests carry the same user agent.
  for (const auto& request : fw.http_requests) EXPECT_EQ(request.user_agent, "varo-installer/0.1.0");
}

// What version.json can look like, over https (the certificate authenticates the server) and
// over plain http (only a published digest does).
TEST_F(DownloadTest, ChecksumVariants) {
  // The note reports the downloaded byte count, here the 4096 bytes of the default body.
  const std::string note = "Note: server did not publish version.json; skipping SHA-256 verification (4096 bytes downloaded).\n";
  const std::string verified = "Verified SHA-256 against server version.json: " + digest + "\n";
  // The JSON escape \n becomes a real newline in the published digest, and it is echoed as is:
  // digests are compared without trimming, though case does not matter.
  const std::string mismatch_newline = "SHA-256 mismatch for varo-agent.exe: expected " + digest +
                                       "\n, got " + digest + ". Aborting before any install action.";
  const std::string mismatch_space = "SHA-256 mismatch for varo-agent.exe: expected   " + digest +
                                     " , got " + digest + ". Aborting before any install action.";
  struct Case {
    const char* name;
    // With neither json nor failure set, nothing is served at the version URL, which the fake
    // answers with 404.
    std::optional<std::string> json;  // nullopt: 404
    std::optional<HttpFailure> failure;
    uint16_t status = 200;
    std::string https_line;   // printed after "Downloading..." when the run goes on
    std::string https_error;  // or the failure over https
    // True in the cases where no usable digest is published, so a plain-HTTP download cannot be
    // verified.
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
    // Each case runs over https and over plain http: a mismatch fails on both, and a missing
    // digest only fails over http.
    for (const std::string server : {"https://portal.example", "http://portal.example"}) {
      SCOPED_TRACE(std::string(c.name) + " over " + server);
      FakeWindows local;
      System s = local.system();
      RecordingSink s_progress{s};
      local.serve(agent_build_url(server), 200, body);
      // A scripted failure takes precedence over serving the JSON.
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
        // The refusal comes after the download, and the no-digest note is not printed before it.
        EXPECT_EQ(local.out, first);
      } else if (!c.https_error.empty()) {
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error().one_line(), c.https_error);
        // A mismatch is one message with no chain of causes.
        EXPECT_TRUE(staged.error().causes().empty());
        EXPECT_EQ(local.out, first);
      } else {
        ASSERT_TRUE(staged) << staged.error().one_line();
        EXPECT_EQ(local.out, first + c.https_line);
        EXPECT_EQ(local.file(staged->path), body);
      }
      // Any failure must leave the fake file system with no files at all.
      if (!staged) {
        EXPECT_EQ(local.files.size(), 0u) << "nothing may be staged";
      }
    }
  }
}

// The version goes into Installed apps through a registry file: only a plain label is taken,
// and its absence or oddity never touches the digest.
TEST(PublishedBuild, TheVersionIsAPlainLabelOrNothing) {
  const std::string sha = std::string(64, 'a');
  struct Case {
    const char* name;
    std::string json;
    std::optional<std::string> version;
  } cases[] = {
      {"a version", R"({"version":"4.2.0-rc1","sha256":")" + sha + "\"}", "4.2.0-rc1"},
      {"absent", R"({"sha256":")" + sha + "\"}", std::nullopt},
      {"a number", R"({"version":4,"sha256":")" + sha + "\"}", std::nullopt},
      {"empty", R"({"version":"","sha256":")" + sha + "\"}", std::nullopt},
      {"a line break that would end the registry line", R"({"version":"1\r\n\"x\"=\"y","sha256":")" + sha + "\"}",
       std::nullopt},
      {"not ASCII", R"({"version":"1.0\u00e9","sha256":")" + sha + "\"}", std::nullopt},
      {"65 characters", R"({"version":")" + std::string(65, '1') + R"(","sha256":")" + sha + "\"}", std::nullopt},
      {"64 characters", R"({"version":")" + std::string(64, '1') + R"(","sha256":")" + sha + "\"}", std::string(64, '1')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishedBuild published = parse_published_build(c.json);
    EXPECT_EQ(published.version, c.version);
    EXPECT_EQ(published.sha256, sha);
  }
}

TEST_F(DownloadTest, SizeLimit) {
  // A build of 1023 bytes or fewer, including an empty one, fails with its size; 1024 bytes
  // passes.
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

// Each failure stage has its own prefix: "building HTTP client", "GET <url>" or "reading body of
// <url>", and the detail follows after ": " only when it is not empty.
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
    // Only the build URL is scripted, so version.json gets the fake's 404.
    if (c.failure) local.fail_http(kBuildUrl, *c.failure);
    else local.serve(kBuildUrl, c.status, body, "whatever the server says");
    auto staged = download_agent(s, s_progress, kHttps);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().one_line(), c.expected);
    // The Downloading line is printed before the client is built, so it appears even for a builder
    // failure.
    EXPECT_EQ(local.out, std::string("Downloading varo-agent.exe from ") + kBuildUrl + "\n");
  }
}

// Only error statuses fail; 203 is treated as a successful download.
TEST_F(DownloadTest, StatusOutsideTheErrorRangeStillDownloads) {
  fw.serve(kBuildUrl, 203, body);
  EXPECT_TRUE(download_agent(sys, sys_progress, kHttps));
}

TEST_F(DownloadTest, UnwritableStagingFileFailsWithItsPath) {
  serve_build();
  const std::string path = staged_path();
  fw.fault(path).write_denied = true;
  auto staged = download_agent(sys, sys_progress, kHttps);
  ASSERT_FALSE(staged);
  // The error names the staging path and then the fake's access-denied text.
  EXPECT_EQ(staged.error().one_line(), "writing " + path + ": " + FakeWindows::kAccessDenied);
}

// The body goes to disk and into the hash as it arrives, in whatever pieces the network gives.
TEST_F(DownloadTest, BodyInManyPiecesIsStagedAndHashedWhole) {
  body = build_bytes(100'003);
  digest = sha256_hex(body);
  serve_build();
  fw.http_routes[kBuildUrl].piece_size = 4099;
  publish(kHttps, R"({"sha256":")" + digest + "\"}");
  const std::string expected_path = staged_path();

  auto staged = download_agent(sys, sys_progress, kHttps);

  ASSERT_TRUE(staged) << staged.error().one_line();
  EXPECT_EQ(staged->sha256, digest);
  EXPECT_EQ(fw.file(expected_path), body);
  EXPECT_EQ(fw.pieces, 25u + 1u) << "version.json and 25 pieces of the build";
}

// However the body ends early, the error names the URL and no partial build stays behind.
TEST_F(DownloadTest, BodyThatEndsEarlyLeavesNoStagedFile) {
  const std::string reading = std::string("reading body of ") + kBuildUrl + ": error decoding response body for url (" +
                              kBuildUrl + "): request or response body error: ";
  struct Case {
    const char* name;
    std::function<void(FakeWindows&, const std::string& staged)> arrange;
    std::function<std::string(const std::string& staged)> error;
  } cases[] = {
      {"shorter than announced",
       [](FakeWindows& f, const std::string&) { f.http_routes[kBuildUrl].announced = 10'000; },
       [&](const std::string&) { return reading + "connection closed after 4096 of 10000 bytes"; }},
      {"connection reset mid-body",
       [](FakeWindows& f, const std::string&) {
         auto& route = f.http_routes[kBuildUrl];
         route.failure = HttpFailure{HttpFailure::Stage::Body, std::string("error decoding response body for url (") + kBuildUrl + ")",
                                     "request or response body error: connection reset"};
         route.fails_after = 3000;
         route.piece_size = 1000;
       },
       [&](const std::string&) { return reading + "connection reset"; }},
      {"timed out mid-body",
       [](FakeWindows& f, const std::string&) {
         auto& route = f.http_routes[kBuildUrl];
         route.failure = HttpFailure{HttpFailure::Stage::Body, std::string("error decoding response body for url (") + kBuildUrl + ")",
                                     "request or response body error: operation timed out"};
         route.fails_after = 2048;
       },
       [&](const std::string&) { return reading + "operation timed out"; }},
      {"disk full mid-body",
       [](FakeWindows& f, const std::string& staged) {
         f.http_routes[kBuildUrl].piece_size = 1000;
         // Less room than the 4,096-byte body, so a write partway through fails with the fake's
         // disk-full text.
         f.fault(staged).space_left = 2500;
       },
       [](const std::string& staged) { return "writing " + staged + ": " + FakeWindows::kDiskFull; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows local;
    System s = local.system();
    RecordingSink s_progress{s};
    local.serve(kBuildUrl, 200, body, "OK");
    local.serve(kVersionUrl, 200, R"({"sha256":")" + digest + "\"}", "OK");
    // Built on the local system's stem, so it names the file this case's download writes.
    const std::string path = std::string(where::kStagingDir) + "\\varo-agent-" + temp_file_stem(s) + ".exe";
    c.arrange(local, path);

    auto staged = download_agent(s, s_progress, kHttps);

    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().one_line(), c.error(path));
    EXPECT_FALSE(local.has_file(path));
    // An empty list, not "(no folder)": the staging folder stays while the partial file is
    // removed.
    EXPECT_EQ(staged_names(local), std::vector<std::string>{});
  }
}

// A checked build that fails a check is removed too: it has already been written.
TEST_F(DownloadTest, BuildThatFailsACheckLeavesNoStagedFile) {
  for (const std::string& variant : {std::string("too small"), std::string("mismatch"), std::string("plain http")}) {
    SCOPED_TRACE(variant);
    FakeWindows local;
    System s = local.system();
    RecordingSink s_progress{s};
    const std::string server = variant == "plain http" ? "http://portal.example" : kHttps;
    local.serve(agent_build_url(server), 200, variant == "too small" ? body.substr(0, 1023) : body);
    // Only the mismatch variant publishes a digest; the other two rely on the size check and on
    // plain HTTP without a digest.
    if (variant == "mismatch") local.serve(version_json_url(server), 200, R"({"sha256":")" + std::string(64, 'f') + "\"}");
    ASSERT_FALSE(download_agent(s, s_progress, server));
    EXPECT_EQ(staged_names(local), std::vector<std::string>{});
  }
}

// A build over 1 GiB is refused before it fills the disk: at once when its length is
// announced, or as soon as the streamed count passes the limit.
TEST_F(DownloadTest, BuildOverOneGibibyteIsRefused) {
  // 2^30 = 1,073,741,824 bytes; the announced case sends one byte more.
  const uint64_t gib = uint64_t{1} << 30;
  {
    SCOPED_TRACE("announced");
    serve_build();
    fw.http_routes[kBuildUrl].announced = gib + 1;
    auto staged = download_agent(sys, sys_progress, kHttps);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().one_line(), std::string("refusing to download ") + kBuildUrl +
                                             ": the server announces 1073741825 bytes, more than the 1 GiB "
                                             "(1073741824 bytes) an agent build may have");
    // The announced length is refused before any of the build's body is read.
    EXPECT_EQ(fw.pieces, 1u) << "version.json's 404 page only: nothing of the build is read";
    EXPECT_FALSE(fw.has_file(staged_path()));
  }
  struct Case {
    const char* name;
    size_t repeat;
    bool refused;
  } cases[] = {{"exactly 1 GiB", 1024, false}, {"1 GiB and one piece", 1025, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " without a length");
    FakeWindows local;
    System s = local.system();
    RecordingSink s_progress{s};
    const std::string mib(1 << 20, 'x');
    local.serve(kBuildUrl, 200, mib, "OK");
    auto& route = local.http_routes[kBuildUrl];
    route.chunked = true;
    route.repeat = c.repeat;
    route.piece_size = 1 << 20;
    const std::string path = std::string(where::kStagingDir) + "\\varo-agent-" + temp_file_stem(s) + ".exe";
    // Writes are dropped so the fake need not hold a gibibyte in memory.
    local.fault(path).discard_writes = true;

    auto staged = download_agent(s, s_progress, kHttps);

    if (!c.refused) {
      ASSERT_TRUE(staged) << staged.error().one_line();
      // No version.json is served, so the no-digest note reports the full 1 GiB count.
      EXPECT_NE(local.out.find("(1073741824 bytes downloaded)"), std::string::npos);
      continue;
    }
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().one_line(), std::string("refusing to download ") + kBuildUrl +
                                             ": the server sent more than the 1 GiB (1073741824 bytes) an agent "
                                             "build may have; stopped there");
    // The download stops right after the piece that crosses the limit, 1 + 1025 pieces in all.
    EXPECT_EQ(local.pieces, 1u + 1025u) << "version.json's 404 page, then the build up to the piece that passes the limit";
    EXPECT_FALSE(local.has_file(path));
  }
}

// version.json is one small object: more than 64 KiB of it is treated as not published,
// whether its length is announced or only found while reading.
TEST_F(DownloadTest, VersionJsonIsReadUpTo64KiB) {
  const std::string object = R"({"sha256":")" + digest + "\"}";
  // Padded with spaces to exactly 65,536 bytes; trailing white space still parses, as
  // ChecksumVariants shows.
  const std::string at_limit = object + std::string(64 * 1024 - object.size(), ' ');
  struct Case {
    const char* name;
    std::string json;
    bool chunked;
    bool verified;
  } cases[] = {
      {"64 KiB", at_limit, false, true},
      {"64 KiB without a length", at_limit, true, true},
      {"one byte more", at_limit + " ", false, false},
      {"one byte more without a length", at_limit + " ", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows local;
    System s = local.system();
    RecordingSink s_progress{s};
    local.serve(kBuildUrl, 200, body);
    local.serve(kVersionUrl, 200, c.json);
    local.http_routes[kVersionUrl].chunked = c.chunked;
    local.http_routes[kVersionUrl].piece_size = 1000;
    // An oversized version.json only counts as not published, so the download goes on over https
    // without verification.
    ASSERT_TRUE(download_agent(s, s_progress, kHttps));
    EXPECT_EQ(local.out.find("Verified SHA-256") != std::string::npos, c.verified) << local.out;
    EXPECT_EQ(local.out.find("did not publish version.json") != std::string::npos, !c.verified) << local.out;
    if (!c.verified && !c.chunked) {
      // With an announced length over the limit, the only piece read is the build's.
      EXPECT_EQ(local.pieces, 1u) << "version.json's body is never read";
    }
  }
}

// Staged builds live below the install folder, where only administrators write; a staging
// folder that is a junction could send the build anywhere, so nothing is fetched into it.
TEST_F(DownloadTest, StagingFolderIsCreatedAndMustBeARealFolder) {
  serve_build();
  // The staging folder does not exist beforehand; download_agent creates it.
  ASSERT_FALSE(fw.directories.count(FakeWindows::key(where::kStagingDir)));
  auto staged = download_agent(sys, sys_progress, kHttps);
  ASSERT_TRUE(staged) << staged.error().one_line();
  EXPECT_TRUE(staged->path.starts_with(std::string(where::kStagingDir) + "\\varo-agent-"));

  FakeWindows local;
  System s = local.system();
  RecordingSink s_progress{s};
  local.serve(kBuildUrl, 200, body);
  ASSERT_TRUE(local.create_directories(where::kStagingDir));
  // Marking the folder as a reparse point makes it count as a junction or link.
  local.reparse_points.insert(FakeWindows::key(where::kStagingDir));
  auto refused = download_agent(s, s_progress, kHttps);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().one_line(), std::string("preparing the staging folder ") + where::kStagingDir +
                                            ": it is a junction, a symbolic link or not a folder; a build is "
                                            "never staged through one");
  // The staging folder is checked after version.json is fetched and before the build is requested.
  ASSERT_EQ(local.http_requests.size(), 1u) << "the build itself is never requested";
  EXPECT_EQ(local.http_requests[0].url, kVersionUrl);
}

TEST_F(DownloadTest, TrailingSlashesLeaveOneSlashBeforeStatic) {
  serve_build();
  ASSERT_TRUE(download_agent(sys, sys_progress, "https://portal.example///"));
  ASSERT_EQ(fw.http_requests.size(), 2u);
  EXPECT_EQ(fw.http_requests[0].url, kVersionUrl);
  EXPECT_EQ(fw.http_requests[1].url, kBuildUrl);
  // Any number of trailing slashes collapses to one before "static"; previous_build_url follows
  // the same rule and keeps the port.
  EXPECT_EQ(previous_build_url("http://h:1//"),
            "http://h:1/static/downloads/varo-agent/windows/previous/varo-agent.exe");
}

TEST_F(DownloadTest, TempFileStem) {
  fw.pid = 0x1f40;
  fw.system_ns = int64_t{0x17a2b3c4d5e6f708};
  // The stem is the process id and the system clock in nanoseconds, both in lower-case hex, joined
  // by a dash.
  EXPECT_EQ(temp_file_stem(sys), "1f40-17a2b3c4d5e6f708");
  fw.advance(1ns);
  EXPECT_EQ(temp_file_stem(sys), "1f40-17a2b3c4d5e6f709") << "a later run gets another name";
  fw.system_ns = int64_t{-5};
  // A negative clock and a missing clock both give "0".
  EXPECT_EQ(temp_file_stem(sys), "1f40-0") << "a clock before 1970 reads as 0";
  fw.system_ns = std::nullopt;
  EXPECT_EQ(temp_file_stem(sys), "1f40-0");
}

// A published digest decides alone, ignoring case but not white space; without one, https in any
// letter case gives TlsOnly, and plain http or no scheme gives Unverifiable.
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
