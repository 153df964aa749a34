// Gunzip: the tests' and fuzz targets' reading of a compressed reply body.
#ifndef PARLEY_TESTS_TESTUTIL_GUNZIP_H_
#define PARLEY_TESTS_TESTUTIL_GUNZIP_H_

#include <string>
#include <string_view>

namespace parley::test {

// Decompresses a gzip stream; sets *ok to whether it was a whole, valid
// stream.
std::string Gunzip(std::string_view data, bool* ok);

}  // namespace parley::test

#endif  // PARLEY_TESTS_TESTUTIL_GUNZIP_H_
