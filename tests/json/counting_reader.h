// CountingReader: a ByteSource for the JSON readers' tests that serves its
// bytes in pieces and counts what it handed out.
#ifndef PARLEY_TESTS_JSON_COUNTING_READER_H_
#define PARLEY_TESTS_JSON_COUNTING_READER_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "util/byte_source.h"

namespace parley::json {

// Serves `data` in pieces of at most `chunk` bytes and counts the calls and
// the bytes handed out.
class CountingReader : public ByteSource {
 public:
  CountingReader(std::string data, std::size_t chunk)
      : data_(std::move(data)), chunk_(chunk) {}

  std::size_t ReadSome(char* buf, std::size_t n) override {
    ++reads_;
    std::size_t count = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, count);
    pos_ += count;
    return count;
  }

  int reads() const { return reads_; }
  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  int reads_ = 0;
};

}  // namespace parley::json

#endif  // PARLEY_TESTS_JSON_COUNTING_READER_H_
