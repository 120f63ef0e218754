// Error values: an outermost message over a chain of causes, returned (never thrown) across
// stages. Context is added where an error crosses a boundary, e.g. "downloading {url}" over
// the HTTP client's own text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varo {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  // An error that carries the number the system or a tool gave for it (a Win32 error code,
  // what sc.exe ends with): callers decide on the number, never on the words around it, which
  // a localised tool translates.
  Error(std::string message, uint32_t code) : Error(std::move(message)) { code_ = code; }

  // Returns a new error whose outermost message is `context` and whose cause is *this.
  [[nodiscard]] Error context(std::string context) const&;
  [[nodiscard]] Error context(std::string context) &&;

  const std::string& message() const { return chain_.front(); }
  // The number of the failure at the root of the chain, kept through every context added.
  std::optional<uint32_t> code() const { return code_; }
  bool has_code(uint32_t code) const { return code_ == code; }
  // The causes below the outermost message, nearest first.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }

  // "outer: cause: root cause"
  std::string one_line() const;
  // The whole chain as one line per message, joined with " | " after splitting every
  // message on its line breaks (the form of a script's result line).
  std::string result_line() const;
  // "msg" or "msg\n\nCaused by:\n    cause" / "...Caused by:\n    0: a\n    1: b", without a
  // trailing line break.
  std::string caused_by_report() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
  std::optional<uint32_t> code_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Joins the lines of a text with " | ", dropping a trailing empty line; CR LF, a lone CR and a
// lone LF each end a line.
std::string join_lines(std::string_view text);

}  // namespace varo
