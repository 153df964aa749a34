/*
 * Inflates a gzip body held in memory, 16 KiB at a time, into a string.
 */
#include "testutil/gunzip.h"

#include <zlib.h>

namespace parley::test {

std::string Gunzip(std::string_view data, bool* ok) {
  *ok = false;
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  // Truncated input ends the loop too: when inflate can make no progress it returns Z_BUF_ERROR,
  // which leaves *ok false.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  *ok = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return out;
}

}  // namespace parley::test
