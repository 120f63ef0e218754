#include "startup/payload.h"

#include <nlohmann/json.hpp>

#include "core/le_bytes.h"
#include "core/text.h"
#include "startup/pe_signature.h"

namespace varo {

std::string_view support_mode_text(SupportMode mode) {
  return mode == SupportMode::AdHoc ? "ad_hoc" : "persistent";
}

std::optional<SupportMode> parse_support_mode(std::string_view text) {
  if (text == "ad_hoc") return SupportMode::AdHoc;
  if (text == "persistent") return SupportMode::Persistent;
  return std::nullopt;
}

namespace {

// Not one of the settings: a reader that does not know it ignores it like any other member.
constexpr std::string_view kSignatureMember = "signature";

constexpr const char* kNegativeSeek =
    "An attempt was made to move the file pointer before the beginning of the file. (os error 131)";

// Builds the Payload from SAX events so that duplicate members and wrong types are caught,
// which a DOM parse would silently resolve (last member wins, null converts).
class PayloadReader {
 public:
  using json = nlohmann::json;

  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("boolean"); }
  bool number_integer(json::number_integer_t) { return scalar("integer"); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("integer"); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar("floating point"); }
  bool binary(json::binary_t&) { return scalar("binary"); }
  bool string(json::string_t& value) {
    if (depth_ != 1) return depth_ == 0 ? fail_with("invalid type: string, expected a payload object") : true;
    if (std::string* slot = member_slot(key_)) *slot = std::move(value);
    if (key_ == kSignatureMember) payload_.signature = std::move(value);
    return true;
  }
  bool start_object(std::size_t) { return nested("map"); }
  bool start_array(std::size_t) { return nested("sequence"); }
  bool end_object() { --depth_; return true; }
  bool end_array() { --depth_; return true; }
  bool key(json::string_t& name) {
    if (depth_ != 1) return true;
    for (const auto& seen : keys_)
      if (seen == name) return fail_with("duplicate field `" + name + "`");
    keys_.push_back(name);
    key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }
  Result<Payload> finish() {
    for (const char* name : {"server_url", "site_id", "enrollment_key"})
      if (!has(name)) return fail(std::string("missing field `") + name + "`");
    return payload_;
  }

 private:
  bool has(std::string_view name) const {
    for (const auto& k : keys_)
      if (k == name) return true;
    return false;
  }
  std::string* member_slot(std::string_view name) {
    if (name == "server_url") return &payload_.server_url;
    if (name == "site_id") return &payload_.site_id;
    if (name == "enrollment_key") return &payload_.enrollment_key;
    if (name == "support_mode") return &payload_.support_mode;
    return nullptr;
  }
  bool scalar(std::string_view kind) {
    if (depth_ == 1 && key_ == kSignatureMember) payload_.signature.emplace();
    if (depth_ == 0) return fail_with("invalid type: " + std::string(kind) + ", expected a payload object");
    if (depth_ == 1 && member_slot(key_))
      return fail_with("invalid type: " + std::string(kind) + ", expected a string for `" + key_ + "`");
    return true;
  }
  bool nested(std::string_view kind) {
    if (depth_ == 0 && kind != "map") return fail_with("invalid type: sequence, expected a payload object");
    if (depth_ == 1 && key_ == kSignatureMember) payload_.signature.emplace();
    if (depth_ == 1 && member_slot(key_))
      return fail_with("invalid type: " + std::string(kind) + ", expected a string for `" + key_ + "`");
    ++depth_;
    return true;
  }
  bool fail_with(std::string message) {
    error_ = std::move(message);
    return false;
  }

  int depth_ = 0;
  std::string key_;
  std::vector<std::string> keys_;
  Payload payload_;
  std::string error_;
};

Result<std::string> read_exact(ReadableFile& file, int64_t offset, size_t length, const char* context) {
  // A position before the start of the file is refused here, the way Windows refuses the seek,
  // so no implementation is ever asked to read there.
  if (offset < 0) return fail(kNegativeSeek);
  auto bytes = file.read_at(offset, length);
  if (!bytes) return fail(bytes.error().context(context));
  return bytes;
}

}  // namespace

Result<uint64_t> MemoryFile::size() { return bytes_.size(); }

Result<std::string> MemoryFile::read_at(int64_t offset, size_t length) {
  if (offset < 0) return fail(kNegativeSeek);
  if (static_cast<uint64_t>(offset) > bytes_.size() || length > bytes_.size() - offset)
    return fail("failed to fill whole buffer");
  return std::string(bytes_.substr(static_cast<size_t>(offset), length));
}

Result<Payload> parse_payload(std::string_view json) {
  constexpr const char* kContext = "parsing embedded payload (the .exe may have been modified)";
  // The reader would skip a byte order mark; the portal never writes one.
  if (json.starts_with("\xEF\xBB\xBF"))
    return fail(Error("syntax error: byte order mark before the JSON value").context(kContext));
  // The reader takes a NUL byte for the end of its input, which would let bytes after it pass.
  if (json.find('\0') != std::string_view::npos)
    return fail(Error("syntax error: NUL byte in the JSON text").context(kContext));
  PayloadReader reader;
  bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &reader);
  if (!ok) return fail(Error(reader.error()).context(kContext));
  auto payload = reader.finish();
  if (!payload) return fail(payload.error().context(kContext));
  if (trim_unicode(payload->server_url).empty()) return fail("embedded payload has empty server_url");
  if (trim_unicode(payload->enrollment_key).empty()) return fail("embedded payload has empty enrollment_key");
  return payload;
}

namespace {

Error length_out_of_range(uint64_t length, uint64_t file_size) {
  return Error("embedded payload length " + std::to_string(length) + " is out of range (file size " +
               std::to_string(file_size) + ")");
}

// The length field of a footer: nullopt when the file has no footer's magic, an error when the
// length is zero or more than the whole file.
Result<std::optional<uint64_t>> read_footer_length(ReadableFile& file, uint64_t n) {
  if (n < kFooterTrailerSize) return std::nullopt;
  auto magic = read_exact(file, static_cast<int64_t>(n - 16), 16, "reading magic footer");
  if (!magic) return std::unexpected(magic.error());
  if (*magic != kPayloadMagic) return std::nullopt;
  auto length_bytes = read_exact(file, static_cast<int64_t>(n - 24), 8, "reading length footer");
  if (!length_bytes) return std::unexpected(length_bytes.error());
  const uint64_t length = read_le(*length_bytes, 0, 8);
  if (length == 0 || length > n) return std::unexpected(length_out_of_range(length, n));
  return length;
}

}  // namespace

Result<std::optional<Payload>> read_payload_footer(ReadableFile& file) {
  uint64_t n = file.size().value_or(0);
  auto found = read_footer_length(file, n);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<Payload>();
  const uint64_t length = **found;
  // length <= n, so this cannot overflow; it is negative when the text would start before the file.
  int64_t start = static_cast<int64_t>(n) - 24 - static_cast<int64_t>(length);
  auto json = read_exact(file, start, static_cast<size_t>(length), "reading embedded JSON");
  if (!json) return std::unexpected(json.error());
  auto payload = parse_payload(*json);
  if (!payload) return std::unexpected(payload.error());
  return std::optional<Payload>(std::move(*payload));
}

Result<std::optional<Payload>> read_payload_footer(std::string_view file_bytes) {
  MemoryFile file(file_bytes);
  return read_payload_footer(file);
}

Result<std::optional<Payload>> read_embedded_payload(System& sys) {
  auto file = sys.signing.open_own_image();
  if (!file) return fail(file.error().context("opening the installer's own file"));
  return read_payload_footer(**file);
}

std::string encode_footer(std::string_view json) {
  std::string out(json);
  out += le_field(json.size(), 8);
  out += kPayloadMagic;
  return out;
}

Result<std::optional<uint64_t>> footer_json_length(std::string_view file_bytes) {
  const uint64_t n = file_bytes.size();
  MemoryFile file(file_bytes);
  auto found = read_footer_length(file, n);
  // Cutting the footer off needs the text inside the file, before the trailer.
  if (found && *found && **found > n - kFooterTrailerSize) return std::unexpected(length_out_of_range(**found, n));
  return found;
}

Result<std::string> strip_payload_footer(std::string_view file_bytes) {
  auto length = footer_json_length(file_bytes);
  if (!length) return std::unexpected(length.error());
  if (!*length) return std::string(file_bytes);
  const uint64_t n = file_bytes.size();
  auto table = find_certificate_table(file_bytes);
  if (!table) return std::unexpected(table.error());
  // A footer appended after the signature (or to an unsigned file) is simply cut off.
  if (!*table || (*table)->end() != n) return std::string(file_bytes.substr(0, n - kFooterTrailerSize - **length));
  // Inside the signature: the padding in front of the JSON goes as well, and only zeros were written there.
  const uint64_t padding = signed_footer_padding(**length);
  const uint64_t amount = padding + **length + kFooterTrailerSize;
  if (amount > n || file_bytes.substr(n - amount, padding).find_first_not_of('\0') != std::string_view::npos)
    return fail("the payload footer inside the signature is damaged (its padding is not zeros); refusing to "
                "guess where the signed bytes end");
  auto bare = shrink_certificate_table(std::string(file_bytes), **table, amount);
  if (!bare) return fail("the payload footer inside the signature is damaged: " + bare.error().message());
  return bare;
}

std::string payload_json(const Payload& payload) {
  nlohmann::ordered_json j;
  j["server_url"] = payload.server_url;
  j["site_id"] = payload.site_id;
  j["enrollment_key"] = payload.enrollment_key;
  j["support_mode"] = payload.support_mode;
  if (payload.signature) j["signature"] = *payload.signature;
  // Replacement keeps dump() from throwing; callers validate their texts as UTF-8 first.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace varo
