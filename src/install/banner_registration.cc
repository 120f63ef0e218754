#include "install/banner_registration.h"

#include <cstring>

#include "core/locations.h"
#include "core/text.h"
#include "startup/payload.h"

namespace varo {

std::string run_value_data() { return std::string("\"") + where::kSupportExe + "\" --banner-only"; }

std::vector<std::string> run_value_add_args() {
  return {"add", kRunKey, "/v", where::kRunValueName, "/t", "REG_SZ", "/d", run_value_data(), "/f"};
}

std::vector<std::string> run_value_delete_args() { return {"delete", kRunKey, "/v", where::kRunValueName, "/f"}; }

namespace {

// Where the program ends in a file of `size` bytes whose last 24 bytes are `trailer`.
Result<uint64_t> program_length(uint64_t size, std::string_view trailer) {
  if (size < kFooterTrailerSize || trailer.substr(8) != kPayloadMagic) return size;
  uint64_t json_length = 0;
  for (int i = 7; i >= 0; --i) json_length = json_length << 8 | static_cast<unsigned char>(trailer[i]);
  if (json_length == 0 || json_length > size - kFooterTrailerSize)
    return fail("embedded payload length " + std::to_string(json_length) + " is out of range (file size " +
                std::to_string(size) + ")");
  return size - kFooterTrailerSize - json_length;
}

}  // namespace

Result<std::string> program_without_payload(System& sys, const std::string& exe) {
  auto file = sys.files.open_read(exe);
  if (!file) return fail(std::move(file.error()).context("opening " + exe));
  auto size = (*file)->size();
  if (!size) return std::unexpected(size.error());
  std::string trailer;
  if (*size >= kFooterTrailerSize) {
    auto last = (*file)->read_at(static_cast<int64_t>(*size - kFooterTrailerSize), kFooterTrailerSize);
    if (!last) return fail(std::move(last.error()).context("reading " + exe));
    trailer = std::move(*last);
  }
  auto length = program_length(*size, trailer);
  if (!length) return std::unexpected(length.error());
  auto program = (*file)->read_at(0, static_cast<size_t>(*length));
  if (!program) return fail(std::move(program.error()).context("reading " + exe));
  return program;
}

Status update_banner_registration(System& sys, SupportMode mode) {
  if (mode != SupportMode::AdHoc) {
    (void)sys.processes.run_command("reg.exe", run_value_delete_args(), 0);
    (void)sys.files.delete_file(where::kSupportExe);
    return {};
  }

  auto exe = sys.host.own_executable_path();
  if (!exe) return std::unexpected(exe.error());
  constexpr const char* kCopyContext = "installing reboot-safe ad-hoc support banner";
  auto program = program_without_payload(sys, *exe);
  if (!program) return fail(std::move(program.error()).context(kCopyContext));
  if (auto written = sys.files.write_file(where::kSupportExe, *program); !written)
    return fail(std::move(written.error()).context(kCopyContext));

  // The one tool started without CREATE_NO_WINDOW: reg.exe gets no creation flags at all.
  auto reg = sys.processes.run_command("reg.exe", run_value_add_args(), 0);
  if (!reg) return fail(std::move(reg.error()).context("registering ad-hoc support banner at user logon"));
  if (reg->exit_code != 0)
    return fail("failed to register ad-hoc support banner: " + decode_output(reg->stdout_bytes) +
                decode_output(reg->stderr_bytes));
  return {};
}

}  // namespace varo
