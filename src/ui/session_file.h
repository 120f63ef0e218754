// The files through which the support banner and the agent talk: the session file the agent
// writes (the connected operator's name) and the end marker the banner leaves when the user ends
// the session, both in the support data folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "install/support_session/support_files.h"
#include "platform/ports.h"

namespace varo {

// The agent's session file is a few dozen bytes. Anything much larger is not one, and reading
// it every second on the window thread would stall the banner.
inline constexpr uint64_t kMaxSessionFileBytes = 64 * 1024;

struct AdHocSessionInfo {
  std::optional<std::string> operator_name;  // null and absent both mean no operator
  friend bool operator==(const AdHocSessionInfo&, const AdHocSessionInfo&) = default;
};


// One JSON object; `operator_name` a string, null or absent; other members ignored whatever
// they hold. Not JSON, not an object, a wrong type, `operator_name` twice or anything but white
// space after the value: nullopt.
std::optional<AdHocSessionInfo> parse_session_info(std::string_view text);

// The operator named by the session file now; none when the file is missing, unreadable,
// larger than kMaxSessionFileBytes, not UTF-8 or not valid. Silent: writes and logs nothing.
std::optional<std::string> read_operator_name(System& sys);

}  // namespace varo
