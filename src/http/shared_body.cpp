#include "http/shared_body.h"

#include <utility>

#include "http/gzip.h"

namespace parley {

SharedBody::SharedBody(std::shared_ptr<const std::string> bytes)
    : bytes_(std::move(bytes)) {}

std::shared_ptr<const std::string> SharedBody::Compressed() const {
  MutexLock lock(&mu_);
  if (!compressed_) {
    compressed_ = GzipBody(*bytes_);
    if (compressed_) {
      compressed_size_.store(compressed_->size(), std::memory_order_relaxed);
    }
  }
  return compressed_;
}

std::shared_ptr<const SharedBody> SharedBodies::For(
    const std::string& name, std::shared_ptr<const std::string> bytes) {
  MutexLock lock(&mu_);
  auto it = bodies_.find(name);
  if (it != bodies_.end() && it->second->bytes() == bytes) return it->second;
  auto body = std::make_shared<const SharedBody>(std::move(bytes));
  if (it != bodies_.end()) {
    it->second = body;
  } else {
    if (bodies_.size() >= max_entries_) bodies_.clear();
    bodies_.emplace(name, body);
  }
  return body;
}

}  // namespace parley
