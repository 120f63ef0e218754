/*
 * Checks how the machine-wide WinHTTP proxy setting, a server list plus a bypass list, is applied
 * to a URL, and how choose_proxy combines it with proxy environment variables.
 * machine_proxy_server takes a parsed URL and a MachineProxy. It returns the matching server entry
 * as written, or nullopt when the URL should go direct. choose_proxy takes a URL, an EnvLookup and
 * an optional MachineProxy. Its result is an error, nullopt for direct, or a proxy with host, port
 * and the name of the source that chose it.
 */
#include "core/winhttp_proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "core/proxy.h"

namespace varo {
namespace {

// In the cases, entries are split by ";" or white space. A "scheme=" entry beats a general one,
// and socks entries never apply. Bypass matching ignores case, and a wildcard needs its dot.
// <local> takes dotless host names. Loopback goes direct unless <-loopback> is listed. A bypass
// entry that carries a scheme or port matches only that scheme or port.
TEST(MachineProxy, ServerAndBypassAsWinHttpReadsThem) {
  struct Case {
    const char* name;
    const char* servers;
    const char* bypass;
    const char* url;
    // The expected value is the entry's text exactly as written in the servers list, for example
    // "a:1" from "http=a:1".
    const char* expected;  // the server entry, or "direct"
  } cases[] = {
      {"one server for every scheme", "proxy.corp:8080", "", "https://portal.example/x", "proxy.corp:8080"},
      {"http entry", "http=a:1;https=b:2", "", "http://portal.example/x", "a:1"},
      {"https entry", "http=a:1;https=b:2", "", "https://portal.example/x", "b:2"},
      {"scheme entry beats the general one", "g:1;https=s:2", "", "https://portal.example/x", "s:2"},
      {"general entry for the other scheme", "g:1;https=s:2", "", "http://portal.example/x", "g:1"},
      {"white space separates", "http=a:1 https=b:2", "", "https://portal.example/x", "b:2"},
      {"no entry for the scheme", "http=a:1", "", "https://portal.example/x", "direct"},
      {"socks never applies", "socks=s:1080", "", "http://portal.example/x", "direct"},
      {"empty list", "", "", "http://portal.example/x", "direct"},
      {"wildcard bypass", "p:1", "*.corp.example", "http://portal.corp.example/x", "direct"},
      {"wildcard needs the dot", "p:1", "*.corp.example", "http://corp.example/x", "p:1"},
      {"bare name is that host alone", "p:1", "corp.example", "http://a.corp.example/x", "p:1"},
      {"bare name", "p:1", "corp.example", "http://corp.example/x", "direct"},
      {"address wildcard", "p:1", "10.*", "http://10.1.2.3/x", "direct"},
      {"address wildcard elsewhere", "p:1", "10.*", "http://110.1.2.3/x", "p:1"},
      {"case-insensitive", "p:1", "*.CORP.Example", "http://portal.corp.example/x", "direct"},
      {"several entries", "p:1", "a.example; *.corp.example,b.example", "http://b.example/x", "direct"},
      {"<local> takes dotless names", "p:1", "<local>", "http://intranet/x", "direct"},
      {"<local> leaves dotted names", "p:1", "<local>", "http://intranet.corp/x", "p:1"},
      {"<local> leaves IPv6 literals", "p:1", "<local>;<-loopback>", "http://[fe80::1]/x", "p:1"},
      {"loopback address bypassed unlisted", "p:1", "", "http://127.0.0.1:8080/x", "direct"},
      {"localhost bypassed unlisted", "p:1", "*.corp", "http://localhost/x", "direct"},
      {"IPv6 loopback bypassed unlisted", "p:1", "", "http://[::1]/x", "direct"},
      {"<-loopback> sends loopback to the proxy", "p:1", "<-loopback>", "http://127.0.0.1:8080/x", "p:1"},
      {"entry with a scheme: that scheme", "p:1", "https://*.corp", "https://a.corp/x", "direct"},
      {"entry with a scheme: not another", "p:1", "https://*.corp", "http://a.corp/x", "p:1"},
      {"entry with a port: that port", "p:1", "portal.example:8443", "https://portal.example:8443/x", "direct"},
      {"entry with a port: not another", "p:1", "portal.example:8443", "https://portal.example/x", "p:1"},
      {"bare IPv6 entry", "p:1", "fe80::1", "http://[fe80::1]/x", "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every URL here must parse, so a failed assertion points at the table and not at the proxy
    // rules.
    auto url = parse_url(c.url);
    ASSERT_TRUE(url);
    auto server = machine_proxy_server(*url, MachineProxy{c.servers, c.bypass});
    // A nullopt server is shown as "direct", so one string column covers both outcomes.
    EXPECT_EQ(server.value_or("direct"), c.expected);
  }
}

using Env = std::map<std::string, std::string>;

// The variables keep precedence; the machine setting serves only where none of them applies.
TEST(MachineProxy, TakesOverWhereNoVariableApplies) {
  // "<local>" as the bypass list is what sends the dotless "intranet" host direct in one case
  // below.
  const MachineProxy machine{"machine.corp:3128", "<local>"};
  struct Case {
    const char* name;
    const char* url;
    Env env;
    std::optional<MachineProxy> machine;
    // "SOURCE" is either an environment variable's name or "the WinHTTP proxy setting".
    const char* expected;  // "host:port from SOURCE", "direct", or "error: ..."
  } cases[] = {
      {"no variable", "http://portal.example/x", {}, machine, "machine.corp:3128 from the WinHTTP proxy setting"},
      {"no variable, no setting", "http://portal.example/x", {}, std::nullopt, "direct"},
      {"the variable wins", "http://portal.example/x", {{"HTTP_PROXY", "http://env:1"}}, machine,
       "env:1 from HTTP_PROXY"},
      {"a variable for the other scheme does not apply", "https://portal.example/x",
       {{"HTTP_PROXY", "http://env:1"}}, machine, "machine.corp:3128 from the WinHTTP proxy setting"},
      {"NO_PROXY naming the host means direct", "http://portal.example/x", {{"NO_PROXY", "portal.example"}},
       machine, "direct"},
      {"NO_PROXY naming another host", "http://portal.example/x", {{"NO_PROXY", "other.example"}}, machine,
       "machine.corp:3128 from the WinHTTP proxy setting"},
      {"the setting's bypass list", "http://intranet/x", {}, machine, "direct"},
      {"scheme in the setting", "http://portal.example/x", {}, MachineProxy{"http://m:8080", ""},
       "m:8080 from the WinHTTP proxy setting"},
      {"default port", "http://portal.example/x", {}, MachineProxy{"m", ""}, "m:80 from the WinHTTP proxy setting"},
      {"an https proxy cannot be used", "https://portal.example/x", {}, MachineProxy{"https=https://m:443", ""},
       "error: the WinHTTP proxy setting names a https proxy; only http:// proxies are supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = parse_url(c.url);
    ASSERT_TRUE(url);
    const Env& env = c.env;
    // A variable missing from the map reads as nullopt, the same as an unset variable.
    EnvLookup lookup = [&env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    // A variable for the URL's own scheme wins over the machine setting, and NO_PROXY naming the
    // host means direct. A variable for the other scheme, or NO_PROXY naming another host, leaves
    // the machine setting in force.
    auto choice = choose_proxy(*url, lookup, c.machine);
    std::string got;
    if (!choice) got = "error: " + choice.error().message();
    else if (!*choice) got = "direct";
    else got = (*choice)->host + ":" + std::to_string((*choice)->port) + " from " + (*choice)->variable;
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace varo
