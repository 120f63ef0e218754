/*
 * Checks how a failed network call's error code becomes the text an admin reads.
 * network_call_detail turns timeout codes, and any code once the exchange's deadline has passed,
 * into "operation timed out". It words codes the table knows and puts "(os error N)" after the
 * wording, and leaves any other code to the lookup function it is handed. A sweep over codes 10000
 * to 12999 holds every wording in the table to being non-empty and free of a final period.
 */
#include "platform/net_errors.h"

#include <gtest/gtest.h>

#include <string>

namespace varo {
namespace {

// Passed as the lookup for codes the table lacks; its output, such as "system text 5", shows that
// the fallback produced the text.
std::string system_says(uint32_t code) { return "system text " + std::to_string(code); }

struct DetailCase {
  const char* name;
  uint32_t code;
  // True wins over the code: 12030 gives the timeout text with it and its own wording without it.
  bool deadline_passed;
  std::string want;
};

// Which clock noticed the deadline first must not change what the admin reads: a socket timeout
// surfacing a few milliseconds before the exchange's own clock has run out is still the
// exchange's timeout.
TEST(NetworkCallDetail, TimeoutsAreTheExchangesDeadlineAndOthersAreWorded) {
  const DetailCase cases[] = {
      {"WinHTTP's timeout", 12002, false, "operation timed out"},
      {"the socket's timeout before our clock ran out", 10060, false, "operation timed out"},
      {"a wait that expired", 1460, false, "operation timed out"},
      {"any error once the deadline has passed", 12030, true, "operation timed out"},
      {"refused connection",
       10061, false, "No connection could be made because the target machine actively refused it (os error 10061)"},
      {"reset connection", 10054, false, "An existing connection was forcibly closed by the remote host (os error 10054)"},
      {"unknown host", 11001, false, "No such host is known (os error 11001)"},
      {"name not resolved", 12007, false, "The server name or address could not be resolved (os error 12007)"},
      {"cannot connect", 12029, false, "A connection with the server could not be established (os error 12029)"},
      {"connection ended abnormally",
       12030, false, "The connection with the server was terminated abnormally (os error 12030)"},
      {"an error the table does not know", 5, false, "system text 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(network_call_detail(c.code, c.deadline_passed, system_says), c.want);
  }
}

TEST(NetworkErrorWording, EveryTimeoutIsKnownAndNoWordingIsEmpty) {
  for (uint32_t code : {258u, 1460u, 10060u, 12002u}) EXPECT_TRUE(is_timeout_error(code)) << code;
  for (uint32_t code : {0u, 10061u, 12029u, 12030u}) EXPECT_FALSE(is_timeout_error(code)) << code;
  // Codes with no wording return an empty optional and are skipped.
  for (uint32_t code = 10000; code < 13000; ++code)
    if (auto wording = network_error_wording(code)) {
      EXPECT_FALSE(wording->empty()) << code;
      EXPECT_NE(wording->back(), '.') << code;  // the number follows the wording
    }
}

}  // namespace
}  // namespace varo
