#include "install/support_session/support_files.h"

#include "core/text.h"

namespace varo {

std::string support_data_dir(Host& host) {
  std::optional<std::string> root = host.env("ProgramData");
  if (!root) return R"(C:\ProgramData\Varo)";
  if (root->empty()) return "Varo";
  return join_path(*root, "Varo");
}

}  // namespace varo
