// ByteSource: where a stream of bytes comes from (a connection, a request
// body, bytes in memory), for the readers that take their input piece by
// piece.
#ifndef PARLEY_UTIL_BYTE_SOURCE_H_
#define PARLEY_UTIL_BYTE_SOURCE_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

namespace parley {

// Not thread-safe: one thread reads a source.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes into buf, waiting until at least one byte is there
  // when n > 0. Returns the count; 0 at the end of the input, on a failure,
  // or when n is 0.
  virtual std::size_t ReadSome(char* buf, std::size_t n) = 0;
};

// A ByteSource over bytes it holds.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  std::size_t ReadSome(char* buf, std::size_t n) override {
    const std::size_t count = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, count);
    pos_ += count;
    return count;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace parley

#endif  // PARLEY_UTIL_BYTE_SOURCE_H_
