// How an HTTP failure reads: the status line and the client's failure as an error chain.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/ports.h"

namespace varo {

// "404 Not Found", or "599 <unknown status code>" for a code without a standard phrase.
std::string http_status_text(uint16_t status);
// "HTTP status client error (404 Not Found) for url (URL)" (4xx) or "... server error ..." (5xx).
std::string http_status_error(uint16_t status, std::string_view url);
// The client's failure as an error chain: its kind text over the detail it gave, if any.
Error http_failure_error(const HttpFailure& failure);

// A failed GET of `url` as the run reports it: the client failure under what was being done.
Error http_failure_in_context(const HttpFailure& failure, std::string_view url);

}  // namespace varo
