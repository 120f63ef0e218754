/*
 * Reads a Windows executable's file version from its VS_FIXEDFILEINFO by walking the PE headers
 * directly. read_file_version finds the resource data directory and records the section table in a
 * PeReader, so that RVAs become file offsets. It then follows the resource tree down three levels
 * (type RT_VERSION, first name, first language) to the version block. Every read passes PeReader's
 * bounds check. A file without a resource directory or an RT_VERSION entry gives nullopt, and a
 * malformed structure gives an error.
 */
#include "install/download/version_resource.h"

#include <vector>

#include "core/le_bytes.h"
#include "core/version_order.h"

namespace varo {

namespace {

constexpr uint32_t kResourceDirectoryIndex = 2;
constexpr uint32_t kRtVersion = 16;
constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
// Version blocks are a few kilobytes; a larger claim is a damaged or hostile file.
constexpr uint32_t kMaximumVersionBlock = 64 * 1024;
// A resource tree of an agent build has a handful of entries per level.
constexpr uint32_t kMaximumEntries = 4096;

struct Section {
  uint32_t virtual_address, virtual_size, raw_size, raw_offset;
};

class PeReader {
 public:
  PeReader(ReadableFile& file, uint64_t size) : file_(file), size_(size) {}

  Result<std::string> read(uint64_t offset, size_t length) {
    // Compares length with the bytes left, so offset plus length cannot overflow: in a 100-byte
    // file, 4 bytes at 98 are refused because 4 > 2.
    if (offset > size_ || length > size_ - offset) return fail("the file ends inside its headers or resources");
    return file_.read_at(static_cast<int64_t>(offset), length);
  }
  Result<uint64_t> field(uint64_t offset, int width) {
    auto bytes = read(offset, static_cast<size_t>(width));
    if (!bytes) return fail(std::move(bytes.error()));
    return read_le(*bytes, 0, width);
  }
  // The file offset of `length` bytes at `rva`, when one section holds them all.
  Result<uint64_t> offset_of(uint64_t rva, uint64_t length) const {
    // Only a section's raw bytes count. A section at RVA 0x2000 with 0x800 raw bytes at offset
    // 0x600 maps RVA 0x2010 to 0x610, but RVA 0x2800 to nothing.
    for (const Section& s : sections)
      if (rva >= s.virtual_address && rva - s.virtual_address < s.raw_size &&
          length <= s.raw_size - (rva - s.virtual_address))
        return s.raw_offset + (rva - s.virtual_address);
    return fail("a resource lies outside the file's sections");
  }

  std::vector<Section> sections;

 private:
  ReadableFile& file_;
  uint64_t size_;
};

#define VARO_TRY(var, expr)                         \
  auto var = (expr);                                \
  if (!var) return fail(std::move(var.error()))

// The entry of a resource directory at `dir` (relative to the resource section) with the id
// `id`, or the first entry when `id` is nullopt: its OffsetToData, or nullopt when there is none.
Result<std::optional<uint32_t>> directory_entry(PeReader& pe, uint64_t base, uint32_t dir, std::optional<uint32_t> id) {
  // A resource directory has a 16-byte header, with its named and id entry counts at 12 and 14,
  // followed by 8-byte entries of Name and OffsetToData.
  VARO_TRY(named, pe.field(base + dir + 12, 2));
  VARO_TRY(ids, pe.field(base + dir + 14, 2));
  const uint64_t count = *named + *ids;
  if (count > kMaximumEntries) return fail("a resource directory claims too many entries");
  for (uint64_t i = 0; i < count; ++i) {
    VARO_TRY(name, pe.field(base + dir + 16 + i * 8, 4));
    VARO_TRY(data, pe.field(base + dir + 16 + i * 8 + 4, 4));
    // A Name with its high bit set is a string name, so it never matches a numeric id. Without an
    // id, the first entry is taken, named or not.
    if (!id || ((*name & 0x80000000u) == 0 && *name == *id)) return std::optional<uint32_t>(static_cast<uint32_t>(*data));
  }
  return std::optional<uint32_t>();
}

}  // namespace

std::string FileVersion::text() const { return file_version_text(most_significant, least_significant); }

Result<std::optional<FileVersion>> read_file_version(ReadableFile& file) {
  VARO_TRY(size, file.size());
  PeReader pe(file, *size);
  auto not_pe = [] { return fail("it is not a Windows executable"); };
  auto mz = pe.read(0, 2);
  if (!mz || *mz != "MZ") return not_pe();
  VARO_TRY(pe_offset, pe.field(0x3C, 4));
  auto signature = pe.read(*pe_offset, 4);
  if (!signature || *signature != std::string_view("PE\0\0", 4)) return not_pe();
  // The COFF header follows the 4-byte signature: section count at +2, optional header size at
  // +16, and the optional header 20 bytes on.
  const uint64_t coff = *pe_offset + 4;
  VARO_TRY(section_count, pe.field(coff + 2, 2));
  VARO_TRY(optional_size, pe.field(coff + 16, 2));
  const uint64_t optional = coff + 20;
  VARO_TRY(magic, pe.field(optional, 2));
  uint64_t directories = 0;
  // 0x20B marks PE32+ and 0x10B PE32. Their data directories start 112 or 96 bytes into the
  // optional header, right after the directory count read next.
  if (*magic == 0x20B) directories = optional + 112;
  else if (*magic == 0x10B) directories = optional + 96;
  else return not_pe();
  VARO_TRY(directory_count, pe.field(directories - 4, 4));
  // Resources are directory slot 2. A file whose directory count or optional header size leaves
  // that slot out has no version resource, rather than a damaged one.
  if (*directory_count <= kResourceDirectoryIndex ||
      directories + (kResourceDirectoryIndex + 1) * 8 > optional + *optional_size)
    return std::optional<FileVersion>();
  VARO_TRY(resource_rva, pe.field(directories + kResourceDirectoryIndex * 8, 4));
  VARO_TRY(resource_size, pe.field(directories + kResourceDirectoryIndex * 8 + 4, 4));
  if (*resource_rva == 0 || *resource_size == 0) return std::optional<FileVersion>();

  const uint64_t sections = optional + *optional_size;
  for (uint64_t i = 0; i < *section_count; ++i) {
    VARO_TRY(header, pe.read(sections + i * 40, 40));
    pe.sections.push_back(Section{static_cast<uint32_t>(read_le(*header, 12, 4)), static_cast<uint32_t>(read_le(*header, 8, 4)),
                                  static_cast<uint32_t>(read_le(*header, 16, 4)), static_cast<uint32_t>(read_le(*header, 20, 4))});
  }
  VARO_TRY(base, pe.offset_of(*resource_rva, 16));

  // Type RT_VERSION, then its first name, then its first language: a data entry.
  VARO_TRY(type, directory_entry(pe, *base, 0, kRtVersion));
  if (!*type) return std::optional<FileVersion>();
  // In an OffsetToData the high bit marks a subdirectory. The type and name levels must have one,
  // and the language level must point to a data entry, whose first two fields are the data's RVA
  // and size.
  if ((**type & 0x80000000u) == 0) return fail("the version resource's directory is damaged");
  VARO_TRY(name, directory_entry(pe, *base, **type & 0x7FFFFFFFu, std::nullopt));
  if (!*name || (**name & 0x80000000u) == 0) return fail("the version resource's directory is damaged");
  VARO_TRY(language, directory_entry(pe, *base, **name & 0x7FFFFFFFu, std::nullopt));
  if (!*language || (**language & 0x80000000u) != 0) return fail("the version resource's directory is damaged");
  VARO_TRY(data_rva, pe.field(*base + **language, 4));
  VARO_TRY(data_size, pe.field(*base + **language + 4, 4));
  if (*data_size > kMaximumVersionBlock) return fail("the version resource is implausibly large");

  // VS_VERSIONINFO: wLength, wValueLength, wType, L"VS_VERSION_INFO\0", padding to 32 bits,
  // then VS_FIXEDFILEINFO (52 bytes) when wValueLength says so.
  constexpr uint64_t kFixedAt = 40;
  constexpr uint64_t kFixedSize = 52;
  // The three 2-byte fields and the 16 UTF-16 units of "VS_VERSION_INFO" with its terminator take
  // 38 bytes, padded to 40. So the block needs at least 40 + 52 = 92 bytes.
  if (*data_size < kFixedAt + kFixedSize) return fail("the version resource holds no fixed file information");
  VARO_TRY(at, pe.offset_of(*data_rva, *data_size));
  VARO_TRY(block, pe.read(*at, static_cast<size_t>(kFixedAt + kFixedSize)));
  static constexpr char16_t kKey[] = u"VS_VERSION_INFO";
  for (size_t i = 0; i < 16; ++i)
    if (read_le(*block, 6 + i * 2, 2) != static_cast<uint64_t>(kKey[i]))
      return fail("the version resource does not begin with VS_VERSION_INFO");
  // wValueLength at offset 2 must cover the fixed structure, which opens with its signature. The
  // file version's two halves are its fields at 8 and 12.
  if (read_le(*block, 2, 2) < kFixedSize || read_le(*block, kFixedAt, 4) != kFixedFileInfoSignature)
    return fail("the version resource holds no fixed file information");
  return std::optional<FileVersion>(
      FileVersion{static_cast<uint32_t>(read_le(*block, kFixedAt + 8, 4)), static_cast<uint32_t>(read_le(*block, kFixedAt + 12, 4))});
}

#undef VARO_TRY

}  // namespace varo
