// How a failed network call reads to an admin. WinHTTP's own errors (12xxx) and the Winsock
// errors that reach through it (100xx, 110xx) are worded here in Windows' words: Wine has
// neither WinHTTP's message table nor Winsock's texts, and a support log should read the same
// on every machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varo {

// A call that gave up waiting: WinHTTP's timeout, the socket's own, or a wait that expired.
bool is_timeout_error(uint32_t code);

// Windows' wording of a network error it knows, without the number; nullopt for others.
std::optional<std::string_view> network_error_wording(uint32_t code);

// The detail of a failed call whose own timeout was what remained of the exchange's deadline.
// Its timeout is that deadline, whichever clock noticed first: WinHTTP's, the socket's, or ours
// a few milliseconds short of it. Anything else is named with its number; `system_text` words
// the errors this file does not know.
std::string network_call_detail(uint32_t code, bool deadline_passed,
                                std::string (*system_text)(uint32_t code));

}  // namespace varo
