#include "core/url.h"

#include <gtest/gtest.h>

namespace varo {
namespace {

TEST(ParseUrl, Pieces) {
  struct Case {
    const char* name;
    const char* text;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"plain", "http://127.0.0.1:8080/static/x.exe", "http", "127.0.0.1", 8080, "/static/x.exe"},
      {"default https port", "HTTPS://Portal.Example/a?b=c#frag", "https", "portal.example", 443, "/a?b=c"},
      {"no path", "http://portal.example", "http", "portal.example", 80, "/"},
      {"query without path", "http://portal.example?x=1", "http", "portal.example", 80, "/?x=1"},
      {"userinfo", "http://u:p@portal.example:81/", "http", "portal.example", 81, "/"},
      {"ipv6", "http://[::1]:9000/p", "http", "[::1]", 9000, "/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = parse_url(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
  }
  for (const char* bad : {"portal.example/x", "ftp://portal.example/", "http:///x", "http://h:0/",
                          "http://h:65536/", "http://h:8o/", "http://[::1/", "http://a b/",
                          "https://=[:uu://cdn.example/x", "http://[zz::1]/", "http://a\\b/", "http://@/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_url(bad));
  }
}

TEST(ResolveLocation, RedirectTargets) {
  auto base = *parse_url("http://127.0.0.1:8080/static/downloads/a/varo-agent.exe?x=1");
  struct Case {
    const char* name;
    const char* location;
    const char* expected;
  } cases[] = {
      {"absolute", "https://cdn.example/b.exe", "https://cdn.example/b.exe"},
      {"absolute keeps port", "http://127.0.0.1:9/b", "http://127.0.0.1:9/b"},
      {"scheme-relative", "//cdn.example/b.exe", "http://cdn.example/b.exe"},
      {"absolute path", "/other/b.exe", "http://127.0.0.1:8080/other/b.exe"},
      {"relative", "b.exe", "http://127.0.0.1:8080/static/downloads/a/b.exe"},
      {"dot dot", "../b/c.exe", "http://127.0.0.1:8080/static/downloads/b/c.exe"},
      {"query only", "?y=2", "http://127.0.0.1:8080/static/downloads/a/varo-agent.exe?y=2"},
      {"surrounding space", "  /x  ", "http://127.0.0.1:8080/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = resolve_location(base, c.location);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, c.expected);
  }
  EXPECT_FALSE(resolve_location(base, ""));
  EXPECT_FALSE(resolve_location(base, "ftp://x/y"));
}

// Shown or logged, a URL keeps where it points and loses what authenticates it.
TEST(DisplayUrl, DropsUserinfoQueryAndFragment) {
  struct Case {
    const char* name;
    const char* text;
    const char* shown;
  } cases[] = {
      {"plain", "https://Portal.Example:8443/static/x.exe", "https://Portal.Example:8443/static/x.exe"},
      {"password", "https://admin:s3cret@portal.example/api", "https://portal.example/api"},
      {"at sign in the password", "http://u:p@ss@127.0.0.1:9/p", "http://127.0.0.1:9/p"},
      {"query", "https://cdn.example/b.exe?sig=abc&exp=1", "https://cdn.example/b.exe"},
      {"query without path", "http://u@portal.example?token=1", "http://portal.example"},
      {"fragment", "http://portal.example/a#key=1", "http://portal.example/a"},
      {"at sign in the path stays", "http://portal.example/a@b", "http://portal.example/a@b"},
      {"not a URL", "portal.example/x?token=1", "portal.example/x"},
      {"refused scheme", "ftp://u:p@h/x?y", "ftp://h/x"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_url(c.text), c.shown);
  }
}

}  // namespace
}  // namespace varo
