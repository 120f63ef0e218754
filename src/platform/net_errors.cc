/*
 * Turns a failed network call's error code into the detail text an admin reads. Any timeout, or a
 * deadline the caller says has passed, becomes one fixed phrase. WinHTTP and Winsock codes found
 * in a fixed table get Windows' wording followed by their number. Every other code is passed to
 * the caller's `system_text`, so the text never depends on the machine's message tables for the
 * codes listed here.
 */
#include "platform/net_errors.h"

#include <array>
#include <utility>

namespace varo {

namespace {

// Counted only as a timeout: it has no entry in the wording table.
constexpr uint32_t kWaitTimeout = 258;           // WAIT_TIMEOUT
constexpr uint32_t kErrorTimeout = 1460;         // ERROR_TIMEOUT
constexpr uint32_t kWsaTimedOut = 10060;         // WSAETIMEDOUT
constexpr uint32_t kWinHttpTimeout = 12002;      // ERROR_WINHTTP_TIMEOUT

// The count in the type must match the entries: more entries than 38 do not compile. The two
// timeout codes listed here are only reached through network_error_wording, because
// network_call_detail answers timeouts before it looks in the table.
constexpr std::array<std::pair<uint32_t, std::string_view>, 38> kWordings{{
    {kErrorTimeout, "This operation returned because the timeout period expired"},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions"},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted"},
    {10049, "The requested address is not valid in its context"},
    {10050, "A socket operation encountered a dead network"},
    {10051, "A socket operation was attempted to an unreachable network"},
    {10052, "The connection has been broken due to keep-alive activity detecting a failure while the operation was in progress"},
    {10053, "An established connection was aborted by the software in your host machine"},
    {10054, "An existing connection was forcibly closed by the remote host"},
    {10055, "An operation on a socket could not be performed because the system lacked sufficient buffer space or because a queue was full"},
    {kWsaTimedOut, "A connection attempt failed because the connected party did not properly respond after a period of time, or established connection failed because connected host has failed to respond"},
    {10061, "No connection could be made because the target machine actively refused it"},
    {10064, "A socket operation failed because the destination host was down"},
    {10065, "A socket operation was attempted to an unreachable host"},
    {11001, "No such host is known"},
    {11002, "This is usually a temporary error during hostname resolution and means that the local server did not receive a response from an authoritative server"},
    {11004, "The requested name is valid, but no data of the requested type was found"},
    {12001, "No more handles could be generated at this time"},
    {kWinHttpTimeout, "The operation timed out"},
    {12004, "An internal error occurred in the Microsoft Windows HTTP Services"},
    {12005, "The URL is invalid"},
    {12006, "The URL does not use a recognized protocol"},
    {12007, "The server name or address could not be resolved"},
    {12017, "The operation has been canceled"},
    {12029, "A connection with the server could not be established"},
    {12030, "The connection with the server was terminated abnormally"},
    {12037, "The certificate date is invalid or has expired"},
    {12038, "The host name in the certificate is invalid or does not match"},
    {12044, "A certificate is required to complete client authentication"},
    {12045, "The certificate was issued by an untrusted authority"},
    {12057, "Revocation of the certificate could not be checked because the revocation server was offline"},
    {12152, "The server returned an invalid or unrecognized response"},
    {12156, "The request could not be redirected"},
    {12157, "An error occurred in the secure channel support"},
    {12169, "The certificate is invalid"},
    {12170, "The certificate has been revoked"},
    {12175, "A security error occurred"},
    {12180, "The proxy could not be detected automatically"},
}};

}  // namespace

bool is_timeout_error(uint32_t code) {
  // Four codes from four sources all mean the same thing to the caller: the exchange ran out of
  // time.
  return code == kWinHttpTimeout || code == kWsaTimedOut || code == kErrorTimeout || code == kWaitTimeout;
}

std::optional<std::string_view> network_error_wording(uint32_t code) {
  // A linear scan that returns the first match; the table is small, so a scan is enough.
  for (const auto& [known, wording] : kWordings)
    if (known == code) return wording;
  return std::nullopt;
}

std::string network_call_detail(uint32_t code, bool deadline_passed, std::string (*system_text)(uint32_t code)) {
  // `deadline_passed` wins over the code. A call that ends with 12030 after the deadline still
  // reads "operation timed out", because a late abort is a symptom of the deadline.
  if (deadline_passed || is_timeout_error(code)) return "operation timed out";
  // For example, 12029 gives "A connection with the server could not be established (os error
  // 12029)".
  if (auto wording = network_error_wording(code))
    return std::string(*wording) + " (os error " + std::to_string(code) + ")";
  // Called for every code not handled above, so it must be a callable function. Its text is
  // returned unchanged, with no number added here.
  return system_text(code);
}

}  // namespace varo
