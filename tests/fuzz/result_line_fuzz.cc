// Fuzzes the result-line form: whatever a failure's text holds (a child's output, a server's
// answer), "INSTALL_FAILED:" and the reason stay one line, the last one a script reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/error.h"
#include "main/console_driver.h"

namespace {

// The form spelled out with plain replacements: CR LF is one break, a lone CR or LF is one too
// (readers that split on a CR must still see one line), one final break makes no empty line,
// and every break becomes " | ".
std::string expected_form(std::string text) {
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; ++at) text.replace(at, 2, "\n");
  for (char& c : text)
    if (c == '\r') c = '\n';
  if (text.size() > 1 && text.back() == '\n') text.pop_back();
  else if (text == "\n") text.clear();
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 3) text.replace(at, 1, " | ");
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string line = varo::result_line_form(text);
  if (line.find_first_of("\r\n") != std::string::npos) std::abort();
  if (line != expected_form(std::string(text))) std::abort();

  // An error chain made of the text's pieces is one line as well, messages joined by ": ".
  size_t half = size / 2;
  varo::Error error = varo::Error(std::string(text.substr(half))).context(std::string(text.substr(0, half)));
  std::string chain_line = error.result_line();
  if (chain_line.find_first_of("\r\n") != std::string::npos) std::abort();
  if (chain_line != varo::result_line_form(error.one_line())) std::abort();
  return 0;
}
