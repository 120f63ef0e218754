/*
 * Reads the operator's name from the agent's session file with a SAX handler, so a duplicate
 * operator_name key or a malformed document is refused rather than resolved. parse_session_info
 * screens out a byte order mark and NUL bytes, then drives SessionReader. read_operator_name
 * checks size and type before reading, and checks UTF-8 before parsing.
 */
#include "ui/session_file.h"

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace varo {

namespace {

// SAX events rather than a DOM: a DOM parse lets a second `operator_name` silently win.
class SessionReader {
 public:
  using json = nlohmann::json;

  // A false return aborts the parse; a scalar at depth 0 means the document is not an object.
  bool null() { return value_at_top(std::nullopt); }
  bool boolean(bool) { return wrong_type(); }
  bool number_integer(json::number_integer_t) { return wrong_type(); }
  bool number_unsigned(json::number_unsigned_t) { return wrong_type(); }
  bool number_float(json::number_float_t, const json::string_t&) { return wrong_type(); }
  bool binary(json::binary_t&) { return wrong_type(); }
  bool string(json::string_t& value) { return value_at_top(std::move(value)); }
  bool start_object(std::size_t) { return nested(); }
  // A top-level array is refused; nested ones are counted like objects so depth stays right.
  bool start_array(std::size_t) { return depth_ == 0 ? false : nested(); }
  bool end_object() { return --depth_, true; }
  bool end_array() { return --depth_, true; }
  // Only top-level keys matter; in_operator_ marks whether the next depth-1 value belongs to
  // operator_name.
  bool key(json::string_t& name) {
    if (depth_ != 1) return true;
    in_operator_ = name == "operator_name";
    if (in_operator_ && seen_operator_) return false;
    seen_operator_ = seen_operator_ || in_operator_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  AdHocSessionInfo info;

 private:
  bool value_at_top(std::optional<std::string> value) {
    if (depth_ == 0) return false;
    if (depth_ == 1 && in_operator_) info.operator_name = std::move(value);
    return true;
  }
  // Values of other types are accepted anywhere except as the top-level operator_name.
  bool wrong_type() { return depth_ == 0 ? false : !(depth_ == 1 && in_operator_); }
  bool nested() {
    if (depth_ == 1 && in_operator_) return false;
    ++depth_;
    return true;
  }

  int depth_ = 0;
  bool in_operator_ = false;
  bool seen_operator_ = false;
};

}  // namespace


std::optional<AdHocSessionInfo> parse_session_info(std::string_view text) {
  // The reader would skip a byte order mark and stop at a NUL byte; neither is JSON.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
  SessionReader reader;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  return std::move(reader.info);
}

std::optional<std::string> read_operator_name(System& sys) {
  const std::string path = join_path(support_data_dir(sys.host), kSessionFileName);
  auto info = sys.files.metadata(path);
  // Metadata is checked first so an oversized file is never read; the size is checked again
  // afterwards since the file may change in between.
  if (!info || info->is_directory || info->size > kMaxSessionFileBytes) return std::nullopt;
  auto text = sys.files.read_file(path);
  if (!text || text->size() > kMaxSessionFileBytes || !is_utf8(*text)) return std::nullopt;
  auto session = parse_session_info(*text);
  if (!session) return std::nullopt;
  return std::move(session->operator_name);
}

}  // namespace varo
