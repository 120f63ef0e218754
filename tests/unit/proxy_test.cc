#include "core/proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "core/text.h"

namespace varo {
namespace {

using Env = std::map<std::string, std::string>;

// Case-sensitive like a POSIX environment, so that the lower-case spelling's precedence shows.
EnvLookup lookup(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ChooseProxy, PicksTheVariableForTheScheme) {
  struct Case {
    const char* name;
    const char* url;
    Env env;
    const char* expected;  // "host:port from VARIABLE", "direct", or "error: ..."
  } cases[] = {
      {"nothing set", "http://portal.example/x", {}, "direct"},
      {"http uses HTTP_PROXY", "http://portal.example/x", {{"HTTP_PROXY", "http://proxy:3128"}},
       "proxy:3128 from HTTP_PROXY"},
      {"https ignores HTTP_PROXY", "https://portal.example/x", {{"HTTP_PROXY", "http://proxy:3128"}},
       "direct"},
      {"https uses HTTPS_PROXY", "https://portal.example/x",
       {{"HTTP_PROXY", "http://p1:1"}, {"HTTPS_PROXY", "http://p2:2"}}, "p2:2 from HTTPS_PROXY"},
      {"ALL_PROXY for any scheme", "https://portal.example/x", {{"ALL_PROXY", "http://all:8080"}},
       "all:8080 from ALL_PROXY"},
      {"scheme variable beats ALL_PROXY", "http://portal.example/x",
       {{"ALL_PROXY", "http://all:1"}, {"http_proxy", "http://own:2"}}, "own:2 from http_proxy"},
      {"lower case beats upper case", "http://portal.example/x",
       {{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:2"}},
       "lower:1 from http_proxy"},
      {"lower-case all_proxy", "http://portal.example/x", {{"all_proxy", "http://all:9"}},
       "all:9 from all_proxy"},
      {"empty variable counts as unset", "http://portal.example/x",
       {{"http_proxy", ""}, {"HTTP_PROXY", "http://upper:2"}}, "upper:2 from HTTP_PROXY"},
      {"no scheme means http", "http://portal.example/x", {{"HTTP_PROXY", "proxy.corp:8080"}},
       "proxy.corp:8080 from HTTP_PROXY"},
      {"default port 80", "http://portal.example/x", {{"HTTP_PROXY", "http://proxy.corp"}},
       "proxy.corp:80 from HTTP_PROXY"},
      {"NO_PROXY bypasses", "http://127.0.0.1:8080/x",
       {{"HTTP_PROXY", "http://proxy:1"}, {"NO_PROXY", "localhost,127.0.0.1"}}, "direct"},
      {"no_proxy bypasses", "https://a.portal.example/x",
       {{"HTTPS_PROXY", "http://proxy:1"}, {"no_proxy", "portal.example"}}, "direct"},
      {"NO_PROXY for another host", "http://portal.example/x",
       {{"HTTP_PROXY", "http://proxy:1"}, {"NO_PROXY", "other.example"}}, "proxy:1 from HTTP_PROXY"},
      {"socks is refused", "http://portal.example/x", {{"ALL_PROXY", "socks5://s:1080"}},
       "error: ALL_PROXY names a socks5 proxy; only http:// proxies are supported"},
      {"https proxy is refused", "https://portal.example/x", {{"HTTPS_PROXY", "https://p:443"}},
       "error: HTTPS_PROXY names a https proxy; only http:// proxies are supported"},
      {"garbage", "http://portal.example/x", {{"HTTP_PROXY", "http://:99999"}},
       "error: HTTP_PROXY is not a valid proxy URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = parse_url(c.url);
    ASSERT_TRUE(url);
    auto choice = choose_proxy(*url, lookup(c.env));
    std::string got;
    if (!choice) got = "error: " + choice.error().message();
    else if (!*choice) got = "direct";
    else got = (*choice)->host + ":" + std::to_string((*choice)->port) + " from " + (*choice)->variable;
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ChooseProxy, CredentialsAreDecodedAndKeptOutOfTheHost) {
  Env env{{"HTTP_PROXY", "http://svc%40corp:p%3Ass@proxy:3128/"}};
  auto choice = choose_proxy(*parse_url("http://portal.example/"), lookup(env));
  ASSERT_TRUE(choice && *choice);
  EXPECT_EQ((*choice)->host, "proxy");
  EXPECT_EQ((*choice)->username, "svc@corp");
  EXPECT_EQ((*choice)->password, "p:ss");
}

TEST(NoProxy, Matching) {
  struct Case {
    const char* name;
    const char* list;
    const char* host;
    bool matches;
  } cases[] = {
      {"star", "*", "anything.example", true},
      {"exact", "portal.example", "portal.example", true},
      {"subdomain", "portal.example", "eu.portal.example", true},
      {"leading dot", ".portal.example", "eu.portal.example", true},
      {"leading star dot", "*.portal.example", "eu.portal.example", true},
      {"not a suffix on a label boundary", "portal.example", "myportal.example", false},
      {"case-insensitive", "Portal.EXAMPLE", "portal.example", true},
      {"spaces around entries", " a.example , portal.example ", "portal.example", true},
      {"IPv4 literal", "10.0.0.1,127.0.0.1", "127.0.0.1", true},
      {"IPv4 is no suffix", "0.0.1", "127.0.0.1", false},
      {"CIDR inside", "10.0.0.0/8", "10.20.30.40", true},
      {"CIDR outside", "10.0.0.0/8", "11.0.0.1", false},
      {"CIDR against a name", "10.0.0.0/8", "ten.example", false},
      {"port in entry ignored", "localhost:8080", "localhost", true},
      {"IPv6", "::1", "[::1]", true},
      {"empty list", "", "portal.example", false},
      {"trailing dot on host", "portal.example", "portal.example.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(no_proxy_matches(c.list, c.host), c.matches);
  }
}

}  // namespace
}  // namespace varo
