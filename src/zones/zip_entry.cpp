/*
 * Finds one uncompressed entry in a zip image and hands back a view of its bytes. The search runs
 * backward: the end record gives the central directory, a directory record gives the local header,
 * and that header gives the data. Each offset is checked against the bounds already established
 * before it is read through, since the little-endian readers check nothing themselves.
 */
#include "zones/zip_entry.h"

#include <zlib.h>

#include <cstdint>

namespace parley {

namespace {

std::uint16_t le16(std::string_view b, std::size_t pos) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[pos]) |
                                    static_cast<unsigned char>(b[pos + 1])
                                        << 8);
}

// The bytes 78 56 34 12 give 0x5678 and 0x1234, hence 0x12345678.
std::uint32_t le32(std::string_view b, std::size_t pos) {
  return std::uint32_t{le16(b, pos)} | std::uint32_t{le16(b, pos + 2)} << 16;
}

}  // namespace

std::optional<std::string_view> FindStoredZipEntry(std::string_view zip,
                                                   std::string_view name) {
  constexpr std::size_t kEndSize = 22;
  constexpr std::size_t kCentralSize = 46;
  constexpr std::size_t kLocalSize = 30;
  if (zip.size() < kEndSize) return std::nullopt;
  // The end record sits at the end, before a comment of at most 65535 bytes.
  std::size_t end = zip.size() - kEndSize;
  // For an archive of 100000 bytes the scan starts at 99978 and gives up at 34443.
  const std::size_t lowest = end > 65535 ? end - 65535 : 0;
  while (zip.substr(end, 4) != "PK\x05\x06") {
    if (end == lowest) return std::nullopt;
    --end;
  }
  const std::size_t entries = le16(zip, end + 10);
  const std::uint64_t dir_size = le32(zip, end + 12);
  const std::uint64_t dir_offset = le32(zip, end + 16);
  // The sum is taken in 64 bits, as two 32-bit fields could wrap. Passing this keeps the directory
  // wholly before the end record.
  if (dir_offset + dir_size > end) return std::nullopt;
  const std::size_t dir_end = static_cast<std::size_t>(dir_offset + dir_size);
  std::size_t pos = static_cast<std::size_t>(dir_offset);
  for (std::size_t i = 0; i < entries; ++i) {
    // pos never passes dir_end, so the subtraction cannot wrap.
    if (dir_end - pos < kCentralSize || zip.substr(pos, 4) != "PK\x01\x02") {
      return std::nullopt;
    }
    const std::size_t name_size = le16(zip, pos + 28);
    const std::size_t record_size =
        kCentralSize + name_size + le16(zip, pos + 30) + le16(zip, pos + 32);
    if (dir_end - pos < record_size) return std::nullopt;
    // The first record with this name decides: if it fails a later check, the search ends.
    if (zip.substr(pos + kCentralSize, name_size) != name) {
      pos += record_size;
      continue;
    }
    const std::uint16_t flags = le16(zip, pos + 8);
    const std::uint16_t method = le16(zip, pos + 10);
    const std::uint32_t crc = le32(zip, pos + 16);
    const std::uint32_t size = le32(zip, pos + 20);
    const std::size_t local = le32(zip, pos + 42);
    // Testing local > dir_offset first keeps the next subtraction from wrapping.
    if ((flags & 1) != 0 || method != 0 || size != le32(zip, pos + 24) ||
        local > dir_offset || dir_offset - local < kLocalSize ||
        zip.substr(local, 4) != "PK\x03\x04") {
      return std::nullopt;
    }
    // The local header has name and extra lengths of its own, which may differ from the
    // directory's. With local 0, a 10-byte name and no extra field, data starts at 40.
    const std::uint64_t data = std::uint64_t{local} + kLocalSize +
                               le16(zip, local + 26) + le16(zip, local + 28);
    if (data + size > dir_offset) return std::nullopt;
    const std::string_view bytes =
        zip.substr(static_cast<std::size_t>(data), size);
    const uLong actual = ::crc32(::crc32(0L, Z_NULL, 0),
                                 reinterpret_cast<const Bytef*>(bytes.data()),
                                 static_cast<uInt>(bytes.size()));
    if (actual != crc) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

}  // namespace parley
