#include "stamp_tool.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/version_order.h"
#include "install/download/authenticode.h"
#include "payload_signer.h"
#include "startup/build_metadata.h"
#include "startup/pe_signature.h"

namespace varo::stamp {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "usage:\n"
    "  varo-stamp stamp --input IN.exe --output OUT.exe --server URL [--site ID] --code KEY\n"
    "                   [--support-mode persistent|ad_hoc] [--key PORTAL-KEY.pem]\n"
    "  varo-stamp stamp --input IN.exe --output OUT.exe --json PAYLOAD.json [--key PORTAL-KEY.pem]\n"
    "  varo-stamp show FILE\n"
    "  varo-stamp strip --input IN.exe --output OUT.exe\n"
    "  varo-stamp digest FILE   (the program as built: equal for the build and its stamped, signed copies)\n"
    "  varo-stamp sign-version --key PORTAL-KEY.pem --role current|previous --json version.json\n";

// Paths arrive as UTF-8 on both builds; on Windows the path type converts them to UTF-16.
fs::path to_path(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

Result<std::string> read_all(const std::string& name) {
  std::ifstream in(to_path(name), std::ios::binary);
  if (!in) return fail("cannot open " + name + " for reading");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read " + name);
  return bytes;
}

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::equivalent(to_path(a), to_path(b), ec)) return true;
  auto ca = fs::weakly_canonical(to_path(a), ec);
  if (ec) return false;
  auto cb = fs::weakly_canonical(to_path(b), ec);
  return !ec && ca == cb;
}

Status write_all(const std::string& input, const std::string& output, std::string_view bytes) {
  if (same_file(input, output)) return fail("--output must differ from --input; the input is never modified");
  {
    std::ofstream out(to_path(output), std::ios::binary | std::ios::trunc);
    if (!out) return fail("cannot open " + output + " for writing");
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(to_path(output), ec);
      return fail("cannot write " + output);
    }
  }
  // Keep the input's permissions (an executable stays executable on the native side).
  std::error_code ec;
  fs::permissions(to_path(output), fs::status(to_path(input), ec).permissions(), ec);
  return {};
}

struct Options {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> positional;
  std::optional<std::string> get(std::string_view name) const {
    for (const auto& [k, v] : values)
      if (k == name) return v;
    return std::nullopt;
  }
};

Result<Options> parse_options(const std::vector<std::string>& args, size_t first,
                              std::initializer_list<std::string_view> allowed) {
  Options opts;
  for (size_t i = first; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("--")) {
      opts.positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else {
      if (i + 1 >= args.size()) return fail("option --" + name + " needs a value");
      value = args[++i];
    }
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) return fail("unknown option --" + name);
    if (opts.get(name)) return fail("option --" + name + " given twice");
    opts.values.emplace_back(std::move(name), std::move(value));
  }
  return opts;
}

bool valid_utf8(std::string_view s) { return decode_output(s) == s; }

Result<std::string> json_from_flags(const Options& opts) {
  if (opts.get("json")) {
    for (const char* flag : {"server", "site", "code", "support-mode"})
      if (opts.get(flag)) return fail(std::string("--json cannot be combined with --") + flag);
    auto json = read_all(*opts.get("json"));
    if (!json) return std::unexpected(json.error());
    return json;
  }
  auto server = opts.get("server");
  auto code = opts.get("code");
  if (!server) return fail("--server is required (or --json)");
  if (!code) return fail("--code is required (or --json)");
  Payload p;
  p.server_url = *server;
  p.site_id = opts.get("site").value_or("");
  p.enrollment_key = *code;
  p.support_mode = opts.get("support-mode").value_or("persistent");
  for (const std::string* text : {&p.server_url, &p.site_id, &p.enrollment_key, &p.support_mode})
    if (!valid_utf8(*text)) return fail("the payload texts must be valid UTF-8");
  if (!parse_support_mode(p.support_mode))
    return fail("unsupported support mode: " + p.support_mode + " (use persistent or ad_hoc)");
  return payload_json(p);
}

int report(std::ostream& err, const Error& e) {
  err << "error: " << e.message() << "\n";
  return 1;
}

// What stamp and strip share: read --input, transform the bytes, write --output (never the input).
template <typename Transform>
int rewrite(const std::vector<std::string>& args, std::initializer_list<std::string_view> allowed,
            std::string_view command, std::ostream& out, std::ostream& err, Transform transform) {
  auto opts = parse_options(args, 1, allowed);
  if (!opts) return report(err, opts.error());
  if (!opts->positional.empty()) return report(err, Error("unexpected argument '" + opts->positional[0] + "'"));
  auto input = opts->get("input"), output = opts->get("output");
  if (!input || !output) return report(err, Error(std::string(command) + " needs --input and --output"));
  auto bytes = read_all(*input);
  if (!bytes) return report(err, bytes.error());
  Result<std::string> result = transform(*opts, *bytes);
  if (!result) return report(err, result.error());
  if (auto written = write_all(*input, *output, *result); !written) return report(err, written.error());
  out << command << ": wrote " << *output << " (" << result->size() << " bytes)\n";
  return 0;
}

int cmd_stamp(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return rewrite(args, {"input", "output", "server", "site", "code", "support-mode", "json", "key"}, "stamp", out,
                 err, [](const Options& opts, const std::string& bytes) -> Result<std::string> {
                   auto json = json_from_flags(opts);
                   if (!json) return std::unexpected(json.error());
                   if (auto key_file = opts.get("key")) {
                     auto key = read_all(*key_file);
                     if (!key) return std::unexpected(key.error());
                     json = sign_payload_json(*json, *key);
                     if (!json) return std::unexpected(json.error());
                   }
                   return stamp_bytes(bytes, *json);
                 });
}

int cmd_show(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 2) return report(err, Error("show takes exactly one file"));
  auto bytes = read_all(args[1]);
  if (!bytes) return report(err, bytes.error());
  auto payload = read_payload_footer(*bytes);
  // Only the outermost message: the JSON reader's own text may quote parts of the key.
  if (!payload) return report(err, Error("the payload footer of " + args[1] + " is not valid: " + payload.error().message()));
  if (!*payload) return report(err, Error(args[1] + " carries no payload footer"));
  out << describe_payload(**payload) << describe_signature(*bytes);
  return 0;
}

// Rewrites the file in place: it is the portal's own document, not an input to keep.
int cmd_sign_version(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto opts = parse_options(args, 1, {"key", "role", "json"});
  if (!opts) return report(err, opts.error());
  if (!opts->positional.empty()) return report(err, Error("unexpected argument '" + opts->positional[0] + "'"));
  auto key_file = opts->get("key"), role = opts->get("role"), file = opts->get("json");
  if (!key_file || !role || !file) return report(err, Error("sign-version needs --key, --role and --json"));
  auto key = read_all(*key_file);
  if (!key) return report(err, key.error());
  auto json = read_all(*file);
  if (!json) return report(err, json.error());
  auto signed_json = sign_version_json(*json, *role, *key);
  if (!signed_json) return report(err, signed_json.error());
  std::ofstream sink(to_path(*file), std::ios::binary | std::ios::trunc);
  sink << *signed_json;
  sink.close();
  if (!sink) return report(err, Error("cannot write " + *file));
  out << "sign-version: signed " << *file << " for the role " << *role << "\n";
  return 0;
}

int cmd_strip(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return rewrite(args, {"input", "output"}, "strip", out, err,
                 [](const Options&, const std::string& bytes) { return strip_footer(bytes); });
}

int cmd_digest(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 2) return report(err, Error("digest takes exactly one file"));
  auto bytes = read_all(args[1]);
  if (!bytes) return report(err, bytes.error());
  auto digest = program_digest(*bytes);
  if (!digest) return report(err, Error(args[1] + ": " + digest.error().message()));
  out << *digest << "  " << args[1] << "\n";
  return 0;
}

}  // namespace

Result<Payload> validate_payload_json(std::string_view json) {
  auto payload = parse_payload(json);
  if (!payload) {
    // The reader's "last read" excerpt may quote part of the key: keep only where and what.
    std::string detail = payload.error().one_line();
    if (size_t cut = detail.find("; last read:"); cut != std::string::npos) detail.resize(cut);
    return fail("the payload is not what the installer accepts: " + detail);
  }
  if (!payload->support_mode.empty() && !parse_support_mode(payload->support_mode))
    return fail("unsupported support mode: " + payload->support_mode + " (use persistent or ad_hoc)");
  return payload;
}

Result<std::string> sign_payload_json(std::string_view json, std::string_view private_key_pem) {
  auto payload = validate_payload_json(json);
  if (!payload) return std::unexpected(payload.error());
  if (payload->signature) return fail("the payload already has a \"signature\" member; give it unsigned");
  auto signature = sign_payload(private_key_pem, *payload);
  if (!signature) return std::unexpected(signature.error());
  // The member goes in front of the object's closing brace, so the rest of the text (members
  // the installer ignores, their order and spacing) stays exactly as given.
  const size_t close = json.rfind('}');
  // A valid payload has members already, so one more always follows a comma.
  std::string signed_json(json.substr(0, close));
  signed_json += ",\"signature\":\"" + *signature + "\"";
  signed_json += json.substr(close);
  return signed_json;
}

Result<std::string> sign_version_json(std::string_view json, std::string_view role, std::string_view private_key_pem) {
  if (role != kRoleCurrent && role != kRolePrevious) return fail("--role must be current or previous");
  auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return fail("version.json is not a JSON object");
  auto metadata = parse_build_metadata(json);
  if (!metadata) return std::unexpected(metadata.error());
  for (auto [name, member] : {std::pair{"sha256", &metadata->sha256}, std::pair{"version", &metadata->version},
                              std::pair{"expires", &metadata->expires}})
    if (!*member) return fail(std::string("version.json needs a \"") + name + "\" string");
  const std::string& sha = *metadata->sha256;
  if (sha.size() != 64 || !std::all_of(sha.begin(), sha.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return fail("\"sha256\" must be the build's SHA-256 as 64 hexadecimal digits");
  if (!is_ordered_version(*metadata->version))
    return fail("\"version\" " + quoted_for_display(*metadata->version) +
                " is not a version installers can order (dotted numbers, optionally -pre.release)");
  if (auto expires = parse_utc_timestamp(*metadata->expires); !expires)
    return fail("\"expires\" " + expires.error().one_line());
  metadata->role = std::string(role);
  auto signature = sign_message(private_key_pem, build_metadata_signed_bytes(*metadata));
  if (!signature) return std::unexpected(signature.error());
  doc["role"] = std::string(role);
  doc["signature"] = *signature;
  return doc.dump(2) + "\n";
}

Result<std::string> strip_footer(std::string_view file_bytes) {
  if (auto length = footer_json_length(file_bytes); !length)
    return fail("the existing payload footer is damaged (" + length.error().message() +
                "); refusing to guess where the executable ends");
  return strip_payload_footer(file_bytes);
}

Result<std::string> stamp_bytes(std::string_view file_bytes, std::string_view json) {
  if (auto valid = validate_payload_json(json); !valid) return std::unexpected(valid.error());
  auto bare = strip_footer(file_bytes);
  if (!bare) return bare;
  auto table = find_certificate_table(*bare);
  if (!table) return std::unexpected(table.error());
  if (!*table) return *bare + encode_footer(json);
  const CertificateTable& signature = **table;
  if (signature.end() != bare->size())
    return fail("the Authenticode certificate table ends at byte " + std::to_string(signature.end()) +
                " but the file goes on to byte " + std::to_string(bare->size()) +
                "; a footer after it would break the signature");
  std::string tail(signed_footer_padding(json.size()), '\0');
  tail += encode_footer(json);
  if (signature.size + tail.size() > UINT32_MAX) return fail("the payload is too large for the certificate table");
  return grow_certificate_table(std::move(*bare), signature, tail);
}

Result<std::string> program_digest(std::string_view file_bytes) {
  auto bare = strip_footer(file_bytes);
  if (!bare) return bare;
  auto layout = authenticode_layout(*bare);
  if (!layout) return std::unexpected(layout.error());
  if (!*layout) return fail("not a PE file with a security directory; there is no program digest to take");
  if ((*layout)->size == 0) bare->resize((bare->size() + 7) & ~size_t{7}, '\0');
  MemoryFile file(*bare);
  return authenticode_sha256(file, bare->size(), **layout);
}

std::string describe_signature(std::string_view file_bytes) {
  auto table = find_certificate_table(file_bytes);
  if (!table) return "signature: " + table.error().message() + "\n";
  if (!*table) return "";
  if ((*table)->end() == file_bytes.size())
    return "signature: Authenticode; its certificate table holds the footer, the signature stays valid\n";
  return "signature: Authenticode; the footer lies outside its certificate table, the signature no longer "
         "verifies (stamp the signed file again)\n";
}

std::string describe_payload(const Payload& p) {
  std::ostringstream s;
  s << "server_url: " << p.server_url << "\n"
    << "site_id: " << p.site_id << "\n"
    << "enrollment_key: <hidden, " << p.enrollment_key.size() << " bytes>\n"
    << "support_mode: " << p.support_mode << "\n"
    << "portal signature: "
    << (p.signature ? "present (installers built with portal keys check it)" : "none") << "\n";
  return s.str();
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    (args.empty() ? err : out) << kUsage;
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "stamp") return cmd_stamp(args, out, err);
  if (args[0] == "show") return cmd_show(args, out, err);
  if (args[0] == "strip") return cmd_strip(args, out, err);
  if (args[0] == "digest") return cmd_digest(args, out, err);
  if (args[0] == "sign-version") return cmd_sign_version(args, out, err);
  err << "error: unknown command '" << args[0] << "'\n" << kUsage;
  return 2;
}

}  // namespace varo::stamp
