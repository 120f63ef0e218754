#include "platform/http_session.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <vector>

namespace varo {
namespace {

// One scripted answer: a status line with Location and body, or a failure of the transport.
struct Answer {
  uint16_t status = 200;
  std::string location;  // empty: no Location header
  std::string body;
  bool fails = false;
};

Answer status(uint16_t code, std::string location = "") { return Answer{code, std::move(location), "", false}; }
Answer ok(std::string body) { return Answer{200, "", std::move(body), false}; }
Answer broken() { return Answer{0, "", "", true}; }

// Answers in order, and writes down every request as "GET url via host:port" / "direct", and
// every credential answer as "AUTH user".
class ScriptedTransport final : public HopTransport {
 public:
  ScriptedTransport(std::deque<Answer> answers, bool challenge_answerable)
      : answers_(std::move(answers)), challenge_answerable_(challenge_answerable) {}

  // Logs the URL sent; `shown` is what failures may quote.
  std::expected<HopHead, HttpFailure> send(const Url& url, std::string_view shown,
                                           const std::optional<ProxyChoice>& proxy) override {
    log.push_back("GET " + url_text(url) +
                  (proxy ? " via " + proxy->host + ":" + std::to_string(proxy->port) : " direct"));
    shown_ = shown;
    return next();
  }
  std::expected<std::optional<HopHead>, HttpFailure> send_with_proxy_credentials(const ProxyChoice& proxy) override {
    log.push_back("AUTH " + proxy.username);
    if (!challenge_answerable_) return std::nullopt;
    auto head = next();
    if (!head) return std::unexpected(head.error());
    return std::optional<HopHead>(*head);
  }
  std::expected<void, HttpFailure> read_body(BodySink& sink) override {
    if (!sink.write(body_)) return std::unexpected(http_failure(HttpFailure::Stage::Body, "refused", shown_, ""));
    return {};
  }

  std::vector<std::string> log;

 private:
  std::expected<HopHead, HttpFailure> next() {
    if (answers_.empty()) return std::unexpected(http_failure(HttpFailure::Stage::Send, "unscripted", shown_, ""));
    Answer a = answers_.front();
    answers_.pop_front();
    if (a.fails) return std::unexpected(http_failure(HttpFailure::Stage::Send, "error sending request", shown_, "refused"));
    body_ = a.body;
    HopHead head{a.status, "Reason", std::nullopt, std::nullopt};
    if (!a.location.empty()) head.location = a.location;
    return head;
  }

  std::deque<Answer> answers_;
  bool challenge_answerable_;
  std::string shown_;
  std::string body_;
};

using Env = std::map<std::string, std::string>;

// Keeps the whole body, as a small document's GET does.
struct WholeBody final : BodySink {
  std::string body;
  bool accept(const HttpHead&) override { return true; }
  bool write(std::string_view piece) override {
    body += piece;
    return true;
  }
};

std::expected<HttpResponse, HttpFailure> get_following_redirects(std::string_view url, HopTransport& transport,
                                                                 const EnvLookup& env,
                                                                 const std::optional<MachineProxy>& machine) {
  WholeBody sink;
  auto head = get_following_redirects(url, transport, env, machine, sink);
  if (!head) return std::unexpected(head.error());
  return HttpResponse{head->status, head->reason, sink.body};
}

std::string outcome(const std::expected<HttpResponse, HttpFailure>& result) {
  if (!result) return "failure: " + result.error().message + ": " + result.error().detail;
  return std::to_string(result->status) + " " + result->body;
}

std::deque<Answer> redirects(int count) {
  std::deque<Answer> answers;
  for (int i = 0; i < count; ++i) answers.push_back(status(302, "/hop" + std::to_string(i + 1)));
  answers.push_back(ok("end"));
  return answers;
}

TEST(HttpSession, FollowsRedirectsWithinPolicy) {
  struct Case {
    const char* name;
    const char* url;
    std::deque<Answer> answers;
    const char* expected;
    std::vector<std::string> log;  // empty: not checked
  } cases[] = {
      {"plain answer", "http://portal.example/a", {ok("build")}, "200 build", {"GET http://portal.example/a direct"}},
      {"relative redirect", "http://portal.example/dir/a", {status(302, "b?x=1"), ok("build")}, "200 build",
       {"GET http://portal.example/dir/a direct", "GET http://portal.example/dir/b?x=1 direct"}},
      {"absolute redirect to another host", "https://portal.example/a",
       {status(301, "https://cdn.example/b"), ok("build")}, "200 build",
       {"GET https://portal.example/a direct", "GET https://cdn.example/b direct"}},
      {"every redirect status", "http://p.example/a",
       {status(301, "/1"), status(302, "/2"), status(303, "/3"), status(307, "/4"), status(308, "/5"), ok("x")},
       "200 x", {}},
      {"http to https is followed", "http://p.example/a", {status(302, "https://p.example/a"), ok("x")}, "200 x", {}},
      {"https to http is refused", "https://p.example/a", {status(302, "http://p.example/a")},
       "failure: error following redirect for url (https://p.example/a): refusing to follow a redirect from "
       "https to http://p.example/a",
       {"GET https://p.example/a direct"}},
      {"the limit of redirects is followed", "http://p.example/a", redirects(kMaxRedirects), "200 end", {}},
      {"one more is too many", "http://p.example/a", redirects(kMaxRedirects + 1),
       "failure: error following redirect for url (http://p.example/hop10): too many redirects", {}},
      {"redirect without Location is the answer", "http://p.example/a", {status(302)}, "302 ", {}},
      {"Location that is no http URL is the answer", "http://p.example/a", {status(302, "ftp://p.example/a")},
       "302 ", {"GET http://p.example/a direct"}},
      {"other 3xx is the answer", "http://p.example/a", {status(304, "/b")}, "304 ", {}},
      {"not an http URL", "file:///c:/x", {}, "failure: builder error for url (file:///c:/x): not an http:// or https:// URL",
       {}},
      {"transport failure", "http://p.example/a", {status(302, "/b"), broken()},
       "failure: error sending request for url (http://p.example/b): refused", {}},
      // Failures are shown and logged: a password or a signed link's query never appears in them.
      {"failure of a URL with credentials and a query", "http://admin:s3cret@p.example/a?token=t0k",
       {broken()}, "failure: error sending request for url (http://p.example/a): refused",
       {"GET http://p.example/a?token=t0k direct"}},
      {"refused redirect to a URL with a query", "https://p.example/a", {status(302, "http://cdn.example/b?sig=s1g")},
       "failure: error following redirect for url (https://p.example/a): refusing to follow a redirect from "
       "https to http://cdn.example/b",
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport transport(c.answers, true);
    auto result = get_following_redirects(c.url, transport, [](std::string_view) { return std::nullopt; }, std::nullopt);
    EXPECT_EQ(outcome(result), c.expected);
    if (!c.log.empty()) {
      EXPECT_EQ(transport.log, c.log);
    }
  }
}

TEST(HttpSession, AnswersAProxyChallengeOnceWithTheUrlsCredentials) {
  struct Case {
    const char* name;
    const char* proxy;
    std::deque<Answer> answers;
    bool answerable;
    const char* expected;
    std::vector<std::string> log;
  } cases[] = {
      {"credentials answer the 407", "http://svc:pw@proxy:3128", {status(407), ok("build")}, true, "200 build",
       {"GET http://portal.example/a via proxy:3128", "AUTH svc"}},
      {"only once", "http://svc:pw@proxy:3128", {status(407), status(407)}, true, "407 ",
       {"GET http://portal.example/a via proxy:3128", "AUTH svc"}},
      {"no credentials: the 407 is the answer", "http://proxy:3128", {status(407)}, true, "407 ",
       {"GET http://portal.example/a via proxy:3128"}},
      {"a challenge they cannot answer", "http://svc:pw@proxy:3128", {status(407)}, false, "407 ",
       {"GET http://portal.example/a via proxy:3128", "AUTH svc"}},
      {"once per hop", "http://svc:pw@proxy:3128", {status(407), status(302, "/b"), status(407), ok("x")}, true,
       "200 x",
       {"GET http://portal.example/a via proxy:3128", "AUTH svc", "GET http://portal.example/b via proxy:3128",
        "AUTH svc"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env{{"HTTP_PROXY", c.proxy}};
    ScriptedTransport transport(c.answers, c.answerable);
    auto result = get_following_redirects(
        "http://portal.example/a", transport,
        [&env](std::string_view name) -> std::optional<std::string> {
          auto it = env.find(std::string(name));
          return it == env.end() ? std::nullopt : std::optional(it->second);
        },
        std::nullopt);
    EXPECT_EQ(outcome(result), c.expected);
    EXPECT_EQ(transport.log, c.log);
  }
}

// A redirect to another host takes that host's proxy decision, not the first one's.
TEST(HttpSession, EveryHopChoosesItsOwnProxy) {
  Env env{{"HTTP_PROXY", "http://proxy:3128"}, {"NO_PROXY", "mirror.corp"}};
  auto lookup = [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  ScriptedTransport transport({status(302, "http://mirror.corp/b"), status(302, "https://cdn.example/c"), ok("x")}, true);
  auto result = get_following_redirects("http://portal.example/a", transport, lookup, MachineProxy{"machine:8080", ""});
  EXPECT_EQ(outcome(result), "200 x");
  EXPECT_EQ(transport.log, (std::vector<std::string>{"GET http://portal.example/a via proxy:3128",
                                                      "GET http://mirror.corp/b direct",
                                                      "GET https://cdn.example/c via machine:8080"}));

  env = {{"HTTP_PROXY", "socks5://proxy:1080"}};
  ScriptedTransport unused({}, true);
  EXPECT_EQ(outcome(get_following_redirects("http://portal.example/a", unused, lookup, std::nullopt)),
            "failure: builder error for url (http://portal.example/a): HTTP_PROXY names a socks5 proxy; only "
            "http:// proxies are supported");
  EXPECT_TRUE(unused.log.empty());
}

}  // namespace
}  // namespace varo
