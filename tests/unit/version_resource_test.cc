#include "install/version_resource.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/locations.h"
#include "fake_windows.h"
#include "install/signed_builds.h"
#include "signed_pe.h"

namespace varo {
namespace {

using pe_test::put16;
using pe_test::put32;

constexpr size_t kPe = 0x80, kOptional = kPe + 24, kSections = kOptional + 240, kRaw = 0x200;
constexpr uint32_t kRva = 0x1000;

struct VersionPe {
  std::optional<std::pair<uint32_t, uint32_t>> file_version = std::pair{0x00020001u, 0x00030004u};
  uint32_t type = 16;  // RT_VERSION
  std::function<void(std::string&)> damage = [](std::string&) {};
};

// A PE32+ file with one .rsrc section holding a resource tree type -> name -> language -> data,
// the data a VS_VERSIONINFO whose fixed part carries `file_version`.
std::string version_pe(const VersionPe& spec) {
  std::string f(0x400, '\0');
  f[0] = 'M';
  f[1] = 'Z';
  put32(f, 0x3C, kPe);
  f.replace(kPe, 4, std::string("PE\0\0", 4));
  put16(f, kPe + 4, 0x8664);
  put16(f, kPe + 6, 1);
  put16(f, kPe + 20, 240);
  put16(f, kOptional, 0x20B);
  put32(f, kOptional + 108, 16);
  const size_t r = kRaw;
  put16(f, r + 14, 1);
  put32(f, r + 16, spec.type);
  put32(f, r + 20, 0x80000000u | 0x18);
  put16(f, r + 0x18 + 14, 1);
  put32(f, r + 0x18 + 16, 1);
  put32(f, r + 0x18 + 20, 0x80000000u | 0x30);
  put16(f, r + 0x30 + 14, 1);
  put32(f, r + 0x30 + 16, 0x409);
  put32(f, r + 0x30 + 20, 0x48);
  const size_t block = r + 0x58;
  put32(f, r + 0x48, kRva + 0x58);
  put32(f, r + 0x48 + 4, 92);
  put16(f, block, 92);
  put16(f, block + 2, spec.file_version ? 52 : 0);
  const char16_t key[] = u"VS_VERSION_INFO";
  for (size_t i = 0; i < 16; ++i) put16(f, block + 6 + i * 2, key[i]);
  if (spec.file_version) {
    put32(f, block + 40, 0xFEEF04BD);
    put32(f, block + 44, 0x00010000);
    put32(f, block + 48, spec.file_version->first);
    put32(f, block + 52, spec.file_version->second);
  }
  const uint32_t size = 0x200;
  put32(f, kOptional + 112 + 2 * 8, kRva);
  put32(f, kOptional + 112 + 2 * 8 + 4, size);
  f.replace(kSections, 5, ".rsrc");
  put32(f, kSections + 8, size);
  put32(f, kSections + 12, kRva);
  put32(f, kSections + 16, size);
  put32(f, kSections + 20, kRaw);
  spec.damage(f);
  return f;
}

class StringFile : public ReadableFile {
 public:
  explicit StringFile(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<uint64_t> size() override { return bytes_.size(); }
  Result<std::string> read_at(int64_t offset, size_t length) override {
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
    std::optional<std::string> version;  // nullopt with `error` empty: no version resource
    const char* error = "";
  };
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
    if (*c.error) {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().one_line().find(c.error), std::string::npos) << read.error().one_line();
      continue;
    }
    ASSERT_TRUE(read) << read.error().one_line();
    ASSERT_EQ(read->has_value(), c.version.has_value());
    if (c.version) {
      EXPECT_EQ((*read)->text(), *c.version);
    }
  }
}

TEST(VersionResourceTest, ABuildMayNotBeOlderThanTheInstalledOnesVersionResource) {
  const char* staged = R"(C:\Program Files\Varo\staging\varo-agent-1.exe)";
  using Version = std::optional<std::pair<uint32_t, uint32_t>>;
  const Version v2{{0x00020000u, 0u}}, v2_0_0_1{{0x00020000u, 1u}}, v1_9{{0x00010009u, 0u}};
  struct Case {
    const char* name;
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
    if (c.installed) fw.put_file(where::kAgentExe, version_pe({.file_version = *c.installed, .type = *c.installed ? 16u : 3u}));
    fw.put_file(staged, version_pe({.file_version = c.offered, .type = c.offered ? 16u : 3u}));
    auto checked = check_version_resource_order(sys, staged, where::kAgentExe);
    if (!*c.refusal) {
      EXPECT_TRUE(checked) << checked.error().one_line();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().one_line().find("version resource check failed"), std::string::npos);
    EXPECT_NE(checked.error().one_line().find(c.refusal), std::string::npos) << checked.error().one_line();
  }
}

}  // namespace
}  // namespace varo
