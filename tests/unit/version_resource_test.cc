/*
 * Checks that the fixed file version is read out of a PE image's version resource, and that a
 * downloaded build may not carry an older version resource than the installed one. Each image is
 * built by the pe_test helpers as an unsigned PE with one resource of a chosen type and an
 * optional version pair. A per-case damage function then patches bytes at offsets relative to the
 * optional header or the resource section. read_file_version reads through the ReadableFile
 * interface, served here from memory by StringFile, while check_version_resource_order reads both
 * files from a FakeWindows system.
 */
#include "install/download/version_resource.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/locations.h"
#include "fake_windows.h"
#include "install/download/signed_builds.h"
#include "signed_pe.h"

namespace varo {
namespace {

// kOptional and kRaw are file offsets of the optional header and of the resource section's raw
// data; kRva is that section's address once loaded, so a case can write an address just past the
// section.
constexpr size_t kOptional = pe_test::kOptional, kRaw = pe_test::kResourceRaw;
constexpr uint32_t kRva = pe_test::kResourceRva;
using pe_test::put32;

// With every field left at its default, the spec yields a well-formed version resource.
struct VersionPe {
  std::optional<std::pair<uint32_t, uint32_t>> file_version = std::pair{0x00020001u, 0x00030004u};
  uint32_t type = 16;  // RT_VERSION
  // A no-op, so a case that sets no damage gets the image exactly as built.
  std::function<void(std::string&)> damage = [](std::string&) {};
};

// Damage runs only after the image is complete, so its offsets land in the final layout.
std::string version_pe(const VersionPe& spec) {
  std::string f = pe_test::with_version_resource(pe_test::unsigned_pe(true), spec.file_version, spec.type);
  spec.damage(f);
  return f;
}

// read_at refuses a range that reaches past the end instead of returning fewer bytes, so a
// truncated image shows up as a failed read.
class StringFile : public ReadableFile {
 public:
  explicit StringFile(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<uint64_t> size() override { return bytes_.size(); }
  Result<std::string> read_at(int64_t offset, size_t length) override {
    // The negative check must come first: casting a negative offset to size_t would wrap it to a
    // huge value.
    if (offset < 0 || static_cast<size_t>(offset) + length > bytes_.size()) return fail("read past the end");
    return bytes_.substr(static_cast<size_t>(offset), length);
  }

 private:
  std::string bytes_;
};

TEST(VersionResourceTest, ReadsTheFixedFileVersionAndNamesWhatIsDamaged) {
  struct Case {
    const char* name;
    VersionPe spec;
    // Three outcomes: a version text, no version resource (nullopt with no error), or a failed
    // read whose one-line error contains `error`.
    std::optional<std::string> version;  // nullopt with `error` empty: no version resource
    const char* error = "";
  };
  // The expected values show that a missing resource directory, or resources without one of type
  // 16, count as "no version" and not as an error, whereas an image carrying a version resource
  // with no fixed file information counts as an error.
  const Case cases[] = {
      {"a version resource", {}, "2.1.3.4"},
      {"no version resource, other resources", {.type = 3}, std::nullopt},
      {"no resource directory", {.damage = [](std::string& f) { put32(f, kOptional + 112 + 16 + 4, 0); }}, std::nullopt},
      {"not a PE file", {.damage = [](std::string& f) { f[0] = 'Z'; }}, std::nullopt, "not a Windows executable"},
      {"no fixed file information", {.file_version = std::nullopt}, std::nullopt, "no fixed file information"},
      {"another block", {.damage = [](std::string& f) { f[kRaw + 0x58 + 6] = 'X'; }}, std::nullopt, "VS_VERSION_INFO"},
      {"data outside the section",
       {.damage = [](std::string& f) { put32(f, kRaw + 0x48, kRva + 0x1F0); }}, std::nullopt, "outside the file's sections"},
      {"a directory where data belongs",
       {.damage = [](std::string& f) { put32(f, kRaw + 0x30 + 20, 0x80000000u | 0x48); }}, std::nullopt, "damaged"},
      {"implausibly large",
       {.damage = [](std::string& f) { put32(f, kRaw + 0x48 + 4, 1u << 20); }}, std::nullopt, "implausibly large"},
      {"cut short", {.damage = [](std::string& f) { f.resize(0x220); }}, std::nullopt, "ends inside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringFile file(version_pe(c.spec));
    auto read = read_file_version(file);
    // Only the first character is tested, so the empty default means "no error expected".
    if (*c.error) {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().one_line().find(c.error), std::string::npos) << read.error().one_line();
      continue;
    }
    ASSERT_TRUE(read) << read.error().one_line();
    // The read returns a result holding an optional version, so the presence check tells "no
    // version resource" apart from an actual version.
    ASSERT_EQ(read->has_value(), c.version.has_value());
    if (c.version) {
      EXPECT_EQ((*read)->text(), *c.version);
    }
  }
}

// A refusal happens only when the offered build is older, or when it has no version resource. An
// installed build without one is accepted.
TEST(VersionResourceTest, ABuildMayNotBeOlderThanTheInstalledOnesVersionResource) {
  const char* staged = R"(C:\Program Files\Varo\staging\varo-agent-1.exe)";
  using Version = std::optional<std::pair<uint32_t, uint32_t>>;
  const Version v2{{0x00020000u, 0u}}, v2_0_0_1{{0x00020000u, 1u}}, v1_9{{0x00010009u, 0u}};
  struct Case {
    const char* name;
    // The outer optional decides whether an installed file exists at all; the inner one decides
    // whether that file has a version resource.
    std::optional<Version> installed;  // nullopt: nothing installed; Version nullopt: no resource
    Version offered;
    const char* refusal;  // "" when accepted
  };
  const Case cases[] = {
      {"nothing installed", std::nullopt, v1_9, ""},
      {"installed build without a version resource", Version{}, v1_9, ""},
      {"newer", v1_9, v2, ""},
      {"equal", v2, v2, ""},
      {"newer in the fourth number", v2, v2_0_0_1, ""},
      {"older", v2, v1_9, "the downloaded build is version 1.9.0.0, older than version 2.0.0.0 installed"},
      {"older in the fourth number", v2_0_0_1, v2, "version 2.0.0.0, older than version 2.0.0.1"},
      {"offered build without one", v2, Version{}, "carries no readable version resource"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeWindows fw;
    System sys = fw.system();
    // Type 3 is used when there is no version, because type 16 with no version pair builds a
    // damaged resource (no fixed file information), not an image without one.
    if (c.installed) fw.put_file(where::kAgentExe, version_pe({.file_version = *c.installed, .type = *c.installed ? 16u : 3u}));
    fw.put_file(staged, version_pe({.file_version = c.offered, .type = c.offered ? 16u : 3u}));
    auto checked = check_version_resource_order(sys, staged, where::kAgentExe);
    if (!*c.refusal) {
      EXPECT_TRUE(checked) << checked.error().one_line();
      continue;
    }
    ASSERT_FALSE(checked);
    // Each refusal carries this common prefix followed by its specific reason.
    EXPECT_NE(checked.error().one_line().find("version resource check failed"), std::string::npos);
    EXPECT_NE(checked.error().one_line().find(c.refusal), std::string::npos) << checked.error().one_line();
  }
}

}  // namespace
}  // namespace varo
