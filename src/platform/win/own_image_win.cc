// WinCodeSigning::open_own_image. The program reads its payload, its signature and the copy it
// installs as varo-support.exe from its own file, in an elevated run too. By path, that file can
// be another one by then: Windows lets anyone who may write the folder rename a running image
// and put other bytes at its name (Downloads is such a folder). So the file is opened once,
// sharing only reading (nobody can then write, rename or delete it while the program runs), its
// headers and read-only sections are compared with the module the process runs, and the whole
// file with the digest the build fixed into it; every later read goes through that one handle.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/sha256.h"
#include "platform/win/own_digest_win.h"
#include "platform/win/win_system.h"

namespace varo::win {

namespace {

Result<std::string> read_exact(HANDLE file, uint64_t offset, size_t length) {
  std::string bytes(length, '\0');
  size_t done = 0;
  while (done < length) {
    OVERLAPPED at{};
    const uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(length - done, kLargestWrite));
    // The offset travels with each call: the handle is shared by every reader of the image.
    if (!ReadFile(file, bytes.data() + done, chunk, &got, &at)) return fail(error_text(GetLastError()));
    if (got == 0) return fail("failed to fill whole buffer");
    done += got;
  }
  return bytes;
}

class OwnImageFile final : public ReadableFile {
 public:
  explicit OwnImageFile(HANDLE h) : h_(h) {}
  Result<uint64_t> size() override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h_, &size)) return fail(error_text(GetLastError()));
    return static_cast<uint64_t>(size.QuadPart);
  }
  Result<std::string> read_at(int64_t offset, size_t length) override {
    if (offset < 0) return fail(error_text(ERROR_NEGATIVE_SEEK));
    return read_exact(h_, static_cast<uint64_t>(offset), length);
  }

 private:
  HANDLE h_;  // the process's, never closed
};

// Loaded images are moved by ASLR: each base relocation in [start, start + bytes.size()) of the
// file's copy gets the difference the loader added.
void relocate(std::string& bytes, uint32_t start, const std::string& relocations, int64_t delta) {
  if (delta == 0) return;
  size_t at = 0;
  while (at + 8 <= relocations.size()) {
    uint32_t page = 0, block = 0;
    std::memcpy(&page, relocations.data() + at, 4);
    std::memcpy(&block, relocations.data() + at + 4, 4);
    if (block < 8 || at + block > relocations.size()) return;
    for (size_t e = at + 8; e + 2 <= at + block; e += 2) {
      uint16_t entry = 0;
      std::memcpy(&entry, relocations.data() + e, 2);
      const int type = entry >> 12;
      const uint64_t rva = page + (entry & 0xFFF);
      const size_t width = type == IMAGE_REL_BASED_DIR64 ? 8 : type == IMAGE_REL_BASED_HIGHLOW ? 4 : 0;
      if (width == 0 || rva < start || rva + width > start + bytes.size()) continue;
      char* where = bytes.data() + (rva - start);
      if (width == 8) {
        uint64_t v = 0;
        std::memcpy(&v, where, 8);
        v += static_cast<uint64_t>(delta);
        std::memcpy(where, &v, 8);
      } else {
        uint32_t v = 0;
        std::memcpy(&v, where, 4);
        v += static_cast<uint32_t>(delta);
        std::memcpy(where, &v, 4);
      }
    }
    at += block;
  }
}

// The file offset of an RVA, through the file's section table.
std::optional<uint64_t> file_offset(const IMAGE_SECTION_HEADER* sections, int count, uint32_t rva) {
  for (int i = 0; i < count; ++i) {
    const auto& s = sections[i];
    if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData)
      return uint64_t{s.PointerToRawData} + (rva - s.VirtualAddress);
  }
  return std::nullopt;
}

constexpr std::string_view kNotThisProgram =
    "the installer's file is not the program that is running (it was replaced after the program started)";

constexpr std::string_view kNotItsDigest =
    "the installer's file does not match the digest it was built with (it was changed after it was built)";

// Feeds [from, to) of the file to the hash, the digest's own bytes counted as zeros.
Status hash_range(HANDLE file, uint64_t from, uint64_t to, uint64_t digest_at, Sha256& hash) {
  constexpr uint64_t kPiece = 1 << 20;
  for (uint64_t pos = from; pos < to;) {
    const uint64_t n = std::min(kPiece, to - pos);
    auto piece = read_exact(file, pos, static_cast<size_t>(n));
    if (!piece) return fail(std::move(piece.error()));
    for (uint64_t i = std::max(pos, digest_at); i < std::min(pos + n, digest_at + kOwnDigestSize); ++i)
      (*piece)[i - pos] = '\0';
    hash.update(*piece);
    pos += n;
  }
  return {};
}

// The whole file against the digest the build fixed into a read-only section of it
// (scripts/fix_own_digest.py): the section comparison cannot judge what the loader changes or
// what the program writes, and the relocations it applies are the file's own; this covers them.
// Taken as Authenticode takes it: up to the end of the last section, without the checksum and
// the security directory entry; the signature and the payload footer lie beyond.
Status matches_own_digest(HANDLE file, const unsigned char* base, uint32_t nt_offset,
                          const IMAGE_SECTION_HEADER* sections, int count) {
  const unsigned char* expected = kOwnDigestRecord + kOwnDigestMarkerSize;
  if (std::all_of(expected, expected + kOwnDigestSize, [](unsigned char c) { return c == 0; }))
    return fail("the installer was built without the digest of its own file");
  auto digest_at = file_offset(sections, count, static_cast<uint32_t>(expected - base));
  if (!digest_at) return fail(std::string(kNotItsDigest));
  uint64_t end = 0;
  for (int i = 0; i < count; ++i)
    if (sections[i].SizeOfRawData) end = std::max<uint64_t>(end, uint64_t{sections[i].PointerToRawData} + sections[i].SizeOfRawData);
  const uint64_t checksum = nt_offset + offsetof(IMAGE_NT_HEADERS, OptionalHeader.CheckSum);
  const uint64_t security = nt_offset + offsetof(IMAGE_NT_HEADERS, OptionalHeader.DataDirectory) +
                            IMAGE_DIRECTORY_ENTRY_SECURITY * sizeof(IMAGE_DATA_DIRECTORY);
  if (security + 8 > end) return fail(std::string(kNotItsDigest));
  Sha256 hash;
  for (auto [from, to] : {std::pair{uint64_t{0}, checksum}, std::pair{checksum + 4, security}, std::pair{security + 8, end}})
    if (auto hashed = hash_range(file, from, to, *digest_at, hash); !hashed) return hashed;
  const std::string digest = hash.finish();
  if (digest.size() != kOwnDigestSize || std::memcmp(digest.data(), expected, kOwnDigestSize) != 0)
    return fail(std::string(kNotItsDigest));
  return {};
}

// Whether the file holds the image the process was started from. Writable sections change as
// the program runs and the import table is filled in by the loader; all else is as the file has
// it, once relocated.
Status matches_running_module(HANDLE file) {
  const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const uint32_t header_size = nt->OptionalHeader.SizeOfHeaders;
  auto headers = read_exact(file, 0, header_size);
  if (!headers) return fail(std::move(headers.error()));
  if (headers->size() < static_cast<size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS))
    return fail(std::string(kNotThisProgram));
  // The loader may write the base it chose into the mapped header: that field is compared as
  // the file has it.
  const size_t base_field = dos->e_lfanew + offsetof(IMAGE_NT_HEADERS, OptionalHeader.ImageBase);
  std::string mapped(reinterpret_cast<const char*>(base), header_size);
  std::memcpy(mapped.data() + base_field, headers->data() + base_field, sizeof(nt->OptionalHeader.ImageBase));
  if (mapped != *headers) return fail(std::string(kNotThisProgram));

  const auto* file_nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(headers->data() + dos->e_lfanew);
  const int64_t delta = static_cast<int64_t>(reinterpret_cast<uintptr_t>(base) - file_nt->OptionalHeader.ImageBase);
  const auto* sections = IMAGE_FIRST_SECTION(file_nt);
  const int count = file_nt->FileHeader.NumberOfSections;
  if (reinterpret_cast<const char*>(sections + count) > headers->data() + headers->size())
    return fail(std::string(kNotThisProgram));

  std::string relocations;
  const auto& reloc_dir = file_nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
  if (delta != 0 && reloc_dir.Size > 0) {
    auto at = file_offset(sections, count, reloc_dir.VirtualAddress);
    if (!at) return fail(std::string(kNotThisProgram));
    auto read = read_exact(file, *at, reloc_dir.Size);
    if (!read) return fail(std::move(read.error()));
    relocations = std::move(*read);
  }
  const auto& iat = file_nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IAT];
  for (int i = 0; i < count; ++i) {
    const auto& s = sections[i];
    if (s.Characteristics & (IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_DISCARDABLE)) continue;
    const uint32_t length = std::min(s.SizeOfRawData, s.Misc.VirtualSize);
    if (length == 0) continue;
    auto bytes = read_exact(file, s.PointerToRawData, length);
    if (!bytes) return fail(std::move(bytes.error()));
    relocate(*bytes, s.VirtualAddress, relocations, delta);
    std::string running(reinterpret_cast<const char*>(base + s.VirtualAddress), length);
    // The import address table, where a linker put it in a read-only section.
    for (uint32_t rva = iat.VirtualAddress; rva < iat.VirtualAddress + iat.Size; ++rva)
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + length) running[rva - s.VirtualAddress] = (*bytes)[rva - s.VirtualAddress];
    if (running != *bytes) return fail(std::string(kNotThisProgram));
  }
  return matches_own_digest(file, base, static_cast<uint32_t>(dos->e_lfanew), sections, count);
}

struct OwnImage {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::optional<Error> error;
};

OwnImage open_once(Host& host) {
  OwnImage image;
  auto exe = host.own_executable_path();
  if (!exe) {
    image.error = std::move(exe.error());
    return image;
  }
  // Sharing reading only: while this handle is open nobody can write the file, rename it or
  // delete it. Kept open for the whole run.
  HANDLE h = CreateFileW(to_wide(*exe).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    image.error = Error("opening " + *exe + ": " + error_text(GetLastError()));
    return image;
  }
  if (auto same = matches_running_module(h); !same) {
    CloseHandle(h);
    image.error = std::move(same.error());
    return image;
  }
  image.handle = h;
  return image;
}

}  // namespace

Result<std::unique_ptr<ReadableFile>> WinCodeSigning::open_own_image() {
  static std::once_flag opened;
  static OwnImage image;
  std::call_once(opened, [this] { image = open_once(host_); });
  if (image.error) return fail(*image.error);
  return std::make_unique<OwnImageFile>(image.handle);
}

}  // namespace varo::win
