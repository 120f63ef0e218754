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

}  // namespace
}  // namespace varo
