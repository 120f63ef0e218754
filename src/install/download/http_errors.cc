/*
 * Turns HTTP outcomes into error text. A status code becomes its number and reason phrase, and a
 * refused status becomes a client or server error naming the URL. A client failure becomes an
 * Error whose context names the stage where the request stopped.
 */
#include "install/download/http_errors.h"

#include <utility>

namespace varo {

std::string http_status_text(uint16_t status) {
  static const std::pair<uint16_t, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"}};
  // A linear search of the table; 404 gives "404 Not Found".
  for (auto& [code, reason] : kReasons)
    if (code == status) return std::to_string(status) + " " + reason;
  // A code missing from the table still yields text: 299 gives "299 <unknown status code>".
  return std::to_string(status) + " <unknown status code>";
}

std::string http_status_error(uint16_t status, std::string_view url) {
  // Only the bound at 500 is tested, so any status below it is worded as a client error.
  std::string kind = status >= 500 ? "HTTP status server error" : "HTTP status client error";
  return kind + " (" + http_status_text(status) + ") for url (" + std::string(url) + ")";
}

Error http_failure_error(const HttpFailure& failure) {
  // With no detail, the message stands alone; otherwise the detail is the cause and the message
  // its context.
  if (failure.detail.empty()) return Error(failure.message);
  return Error(failure.detail).context(failure.message);
}

Error http_failure_in_context(const HttpFailure& failure, std::string_view url) {
  Error cause = http_failure_error(failure);
  // Each stage adds one context over the cause, so a Send failure reads as the cause under "GET"
  // and the URL.
  switch (failure.stage) {
    case HttpFailure::Stage::Build: return std::move(cause).context("building HTTP client");
    case HttpFailure::Stage::Send: return std::move(cause).context("GET " + std::string(url));
    // Body breaks out to the final return, as any stage value not named here would.
    case HttpFailure::Stage::Body: break;
  }
  return std::move(cause).context("reading body of " + std::string(url));
}

}  // namespace varo
