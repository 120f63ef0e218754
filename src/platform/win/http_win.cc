// WinHttp: one GET over WinHTTP, with a fresh session for every hop of it. What to do between
// hops (proxy choice, redirects, the 407 answer) is decided in platform/http_session.h; this
// file only carries the hops.
//  - One deadline bounds the whole exchange: before every blocking call the remaining time
//    becomes that call's timeout, and a passed deadline ends the exchange.
//  - WinHTTP follows no redirect itself, so that every hop gets its own proxy choice and its
//    own certificate check before anything it says is believed.
//  - The proxy is given to the session, the one place every WinHTTP honours it (Wine ignores
//    it on a request handle).
//  - HTTPS certificates are checked against the built-in roots (tls_roots_win.cc).
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>

#include "core/proxy.h"
#include "core/url.h"
#include "platform/http_session.h"
#include "platform/net_errors.h"
#include "platform/win/tls_roots_win.h"
#include "platform/win/scoped_internet.h"
#include "platform/win/win_system.h"

namespace varo::win {

namespace {

using Clock = std::chrono::steady_clock;
using Stage = HttpFailure::Stage;

// Errors the shared wording (platform/net_errors.h) does not know: WinHTTP's remaining ones
// by number alone, Windows' own through the system's message table.
std::string other_error_text(uint32_t code) {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST)
    return "WinHTTP error (os error " + std::to_string(code) + ")";
  return error_text(code);
}

std::string winhttp_error_text(DWORD code) { return network_call_detail(code, false, other_error_text); }

class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds total) : end_(Clock::now() + total) {}
  bool passed() const { return Clock::now() >= end_; }
  // At least 1 ms: WinHTTP reads 0 as "no limit".
  int remaining_ms() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 1, 0x7fffffff));
  }
  // What a call that had the remaining time as its timeout says when it fails.
  std::string failed_call(DWORD error) const {
    return network_call_detail(error, passed(), other_error_text);
  }
  void apply(HINTERNET h) const {
    int ms = remaining_ms();
    WinHttpSetTimeouts(h, ms, ms, ms, ms);
    // Waiting for the response headers has a limit of its own, not covered by the above.
    DWORD headers_ms = static_cast<DWORD>(ms);
    WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headers_ms, sizeof headers_ms);
  }

 private:
  Clock::time_point end_;
};

std::optional<std::wstring> query_header(HINTERNET request, DWORD info) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  value.resize(size / sizeof(wchar_t));
  return value;
}

// The request options that keep WinHTTP from acting on its own: no redirects, no cookies, no
// credentials of the logged-on user, and for HTTPS the store check left to
// untrusted_server_certificate.
std::optional<std::string> configure(HINTERNET request, const Url& url) {
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  if (!WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) {
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never))
      return "redirects cannot be turned off: " + winhttp_error_text(GetLastError());
  }
  DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon, sizeof autologon);
  if (url.scheme == "https") {
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags))
      return "TLS options not accepted: " + winhttp_error_text(GetLastError());
  }
  return std::nullopt;
}

std::string bare_host(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

ScopedInternet open_session(std::string_view user_agent, const std::optional<ProxyChoice>& proxy) {
  if (!proxy)
    return ScopedInternet(WinHttpOpen(to_wide(user_agent).c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  std::wstring server = to_wide(proxy->host + ":" + std::to_string(proxy->port));
  // "<-loopback>" stops Windows from silently bypassing the proxy for local hosts: NO_PROXY or
  // the machine's bypass list has already decided whether this host goes through it.
  return ScopedInternet(WinHttpOpen(to_wide(user_agent).c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                    server.c_str(), L"<-loopback>", 0));
}

// Sends the request and waits for the response headers; for HTTPS, judges the certificate
// before anything of the response is believed.
std::optional<HttpFailure> send_and_receive(HINTERNET request, const Url& url, const std::string& host,
                                            std::string_view shown, const Deadline& deadline) {
  auto send_failure = [&](std::string detail) {
    return http_failure(Stage::Send, "error sending request", shown, std::move(detail));
  };
  deadline.apply(request);
  if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    DWORD error = GetLastError();
    // A handshake WinHTTP refused (expired, wrong host): say why if the certificate is
    // readable. Wine reports these as a secure channel error.
    if (error == ERROR_WINHTTP_SECURE_FAILURE || error == ERROR_WINHTTP_SECURE_CHANNEL_ERROR) {
      if (has_server_certificate(request))
        if (auto why = untrusted_server_certificate(request, host)) return send_failure(*why);
      return send_failure("TLS handshake failed; the server's certificate was rejected (expired, not yet "
                          "valid, or not issued for " + host + "): " + winhttp_error_text(error));
    }
    return send_failure(deadline.failed_call(error));
  }
  if (deadline.passed()) return send_failure("operation timed out");
  deadline.apply(request);
  if (!WinHttpReceiveResponse(request, nullptr)) {
    DWORD error = GetLastError();
    return send_failure(deadline.failed_call(error));
  }
  if (url.scheme == "https")
    if (auto why = untrusted_server_certificate(request, host)) return send_failure(*why);
  return std::nullopt;
}

std::optional<uint16_t> query_status(HINTERNET request) {
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  return static_cast<uint16_t>(status);
}

// Basic is preferred when offered: the credentials are the ones the admin wrote in the URL,
// and the other schemes would try the logged-on user first.
bool answer_proxy_challenge(HINTERNET request, const ProxyChoice& proxy) {
  DWORD supported = 0, first = 0, target = 0;
  if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target) || target != WINHTTP_AUTH_TARGET_PROXY)
    return false;
  DWORD scheme = (supported & WINHTTP_AUTH_SCHEME_BASIC) ? WINHTTP_AUTH_SCHEME_BASIC : first;
  std::wstring user = to_wide(proxy.username), password = to_wide(proxy.password);
  return WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, user.c_str(), password.c_str(),
                               nullptr);
}


std::optional<uint64_t> content_length(HINTERNET request) {
  auto length = query_header(request, WINHTTP_QUERY_CONTENT_LENGTH);
  if (!length) return std::nullopt;
  std::string digits = from_wide(*length);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The headers of the response just received; nullopt when it has no status line.
std::optional<HopHead> read_head(HINTERNET request) {
  auto status = query_status(request);
  if (!status) return std::nullopt;
  HopHead head;
  head.status = *status;
  if (auto reason = query_header(request, WINHTTP_QUERY_STATUS_TEXT)) head.reason = from_wide(*reason);
  if (auto location = query_header(request, WINHTTP_QUERY_LOCATION)) head.location = from_wide(*location);
  head.content_length = content_length(request);
  return head;
}

class WinHopTransport final : public HopTransport {
 public:
  WinHopTransport(std::string_view user_agent, const Deadline& deadline)
      : user_agent_(user_agent), deadline_(deadline) {}

  std::expected<HopHead, HttpFailure> send(const Url& url, std::string_view shown,
                                           const std::optional<ProxyChoice>& proxy) override {
    request_.reset();
    connection_.reset();
    url_ = url;
    host_ = bare_host(url.host);
    shown_ = shown;
    auto build_failure = [&](std::string detail) {
      return std::unexpected(http_failure(Stage::Build, "builder error", shown_, std::move(detail)));
    };
    session_ = open_session(user_agent_, proxy);
    if (!session_) return build_failure(winhttp_error_text(GetLastError()));
    deadline_.apply(session_.get());
    connection_.reset(WinHttpConnect(session_.get(), to_wide(host_).c_str(), url.port, 0));
    if (!connection_) return build_failure(winhttp_error_text(GetLastError()));
    request_.reset(WinHttpOpenRequest(connection_.get(), L"GET", to_wide(url.path).c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
    if (!request_) return build_failure(winhttp_error_text(GetLastError()));
    if (auto problem = configure(request_.get(), url)) return build_failure(*problem);
    return send_and_read_head();
  }

  std::expected<std::optional<HopHead>, HttpFailure> send_with_proxy_credentials(const ProxyChoice& proxy) override {
    if (!answer_proxy_challenge(request_.get(), proxy)) return std::nullopt;
    auto head = send_and_read_head();
    if (!head) return std::unexpected(std::move(head.error()));
    return std::optional<HopHead>(std::move(*head));
  }

  // One buffer of kHttpPieceSize for the whole body: memory stays flat whatever its length.
  // The deadline also covers what the sink does with each piece (hashing, writing to disk).
  std::expected<void, HttpFailure> read_body(BodySink& sink) override {
    auto body_failure = [&](std::string detail) {
      return std::unexpected(http_failure(Stage::Body, "error decoding response body", shown_,
                                          "request or response body error: " + detail));
    };
    std::optional<uint64_t> expected_length = content_length(request_.get());
    std::unique_ptr<char[]> buffer(new char[kHttpPieceSize]);
    uint64_t received = 0;
    for (;;) {
      if (deadline_.passed()) return body_failure("operation timed out");
      deadline_.apply(request_.get());
      DWORD got = 0;
      if (!WinHttpReadData(request_.get(), buffer.get(), static_cast<DWORD>(kHttpPieceSize), &got)) {
        DWORD error = GetLastError();
        return body_failure(deadline_.failed_call(error));
      }
      if (got == 0) break;
      received += got;
      if (!sink.write(std::string_view(buffer.get(), got))) return body_failure("the body was not taken");
    }
    // A connection closed early can look like a clean end of data; the announced length tells.
    if (expected_length && received < *expected_length)
      return body_failure("connection closed after " + std::to_string(received) + " of " +
                          std::to_string(*expected_length) + " bytes");
    return {};
  }

 private:
  std::expected<HopHead, HttpFailure> send_and_read_head() {
    if (auto failed = send_and_receive(request_.get(), url_, host_, shown_, deadline_))
      return std::unexpected(std::move(*failed));
    auto head = read_head(request_.get());
    if (!head)
      return std::unexpected(http_failure(Stage::Send, "error sending request", shown_,
                                          "no status line: " + winhttp_error_text(GetLastError())));
    return std::move(*head);
  }

  std::string user_agent_;
  const Deadline& deadline_;
  Url url_;
  std::string host_;
  std::string shown_;
  // Destroyed in reverse: the request is closed before its connection and session.
  ScopedInternet session_;
  ScopedInternet connection_;
  ScopedInternet request_;
};

// The machine-wide setting (`netsh winhttp set proxy`); nullopt when it says "direct" or
// cannot be read, which is what WinHTTP itself would then do.
std::optional<MachineProxy> machine_proxy() {
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetDefaultProxyConfiguration(&info)) return std::nullopt;
  ScopedGlobal<LPWSTR> servers(info.lpszProxy), bypass(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !servers) return std::nullopt;
  MachineProxy setting;
  setting.servers = from_wide(servers.get());
  if (bypass) setting.bypass = from_wide(bypass.get());
  return setting;
}

}  // namespace

std::expected<HttpHead, HttpFailure> WinHttp::get_to(std::string_view url, std::chrono::milliseconds total_timeout,
                                                     std::string_view user_agent, BodySink& body) {
  const Deadline deadline(total_timeout);
  WinHopTransport transport(user_agent, deadline);
  EnvLookup env = [this](std::string_view name) { return host_.env(name); };
  return get_following_redirects(url, transport, env, machine_proxy(), body);
}

}  // namespace varo::win
