#include "startup/build_metadata.h"

#include <nlohmann/json.hpp>

#include "core/sha256.h"

namespace varo {

namespace {

void append_field(std::string& out, const std::optional<std::string>& field) {
  const std::string_view text = field ? std::string_view(*field) : std::string_view();
  const uint64_t length = text.size();
  for (int i = 0; i < 8; ++i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
  out += text;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<unsigned> digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

std::string two(int64_t value) {
  std::string text = std::to_string(value);
  if (value < 10) text.insert(text.begin(), '0');
  return text;
}

// The DER of a P-256 SubjectPublicKeyInfo up to its uncompressed point: SEQUENCE { SEQUENCE {
// id-ecPublicKey, prime256v1 }, BIT STRING 04 || X || Y }.
constexpr std::string_view kP256SpkiPrefix{
    "\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07\x03\x42\x00\x04",
    27};

}  // namespace

Result<BuildMetadata> parse_build_metadata(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("it is not JSON");
  if (!doc.is_object()) return fail("it is not a JSON object");
  auto text = [&doc](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  return BuildMetadata{text("role"), text("sha256"), text("version"), text("expires"), text("signature")};
}

std::string build_metadata_signed_bytes(const BuildMetadata& metadata) {
  std::string out(kBuildMetadataLabel);
  for (const auto* field : {&metadata.role, &metadata.sha256, &metadata.version, &metadata.expires})
    append_field(out, *field);
  return out;
}

Result<int64_t> parse_utc_timestamp(std::string_view text) {
  auto wrong = [&] {
    std::string message(1, '"');
    message.append(text.substr(0, 64));
    message.append("\" is not a UTC time of the form YYYY-MM-DDTHH:MM:SSZ");
    return fail(std::move(message));
  };
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return wrong();
  size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    size_t start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return wrong();
  }
  if (at + 1 != text.size() || text[at] != 'Z') return wrong();
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12 || *day < 1 ||
      *day > kDays[*month - 1] + (*month == 2 && leap_year(*year) ? 1u : 0u) || *hour > 23 || *minute > 59 ||
      *second > 59)
    return wrong();
  return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::string format_utc_timestamp(int64_t seconds) {
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  int64_t rest = seconds - days * 86400;
  // civil_from_days, the inverse of days_from_civil.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  std::string year = std::to_string(y);
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  return year + "-" + two(m) + "-" + two(d) + "T" + two(rest / 3600) + ":" + two(rest / 60 % 60) + ":" +
         two(rest % 60) + "Z";
}

std::string portal_key_fingerprint(const PayloadKey& key) {
  std::string der(kP256SpkiPrefix);
  der.append(reinterpret_cast<const char*>(key.xy.data()), key.xy.size());
  return sha256_hex(der);
}

}  // namespace varo
