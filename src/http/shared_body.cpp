#include "http/shared_body.h"

#include <optional>
#include <utility>

#include "http/gzip.h"

namespace parley {

SharedBody::SharedBody(std::shared_ptr<const std::string> bytes)
    : bytes_(std::move(bytes)) {}

std::shared_ptr<const std::string> SharedBody::bytes() const {
  return holdingBody(bytes_);
}

std::shared_ptr<const std::string> SharedBody::holdingBody(
    const std::shared_ptr<const std::string>& part) const {
  std::shared_ptr<const SharedBody> self = weak_from_this().lock();
  if (!self) return part;  // not owned by a shared pointer
  return std::shared_ptr<const std::string>(std::move(self), part.get());
}

std::shared_ptr<const std::string> SharedBody::Compressed() const {
  for (;;) {
    if (made_.load(std::memory_order_acquire)) return holdingBody(compressed_);
    auto call = making_.Join(0);
    if (!call.leader()) {
      if (call.Wait()) return holdingBody(compressed_);
      continue;  // its maker could not make it: one of the waiters tries
    }
    // A compression that ended between the look above and the join.
    if (made_.load(std::memory_order_acquire)) {
      call.Finish(compressed_);
      return holdingBody(compressed_);
    }
    std::shared_ptr<const std::string> made = GzipBody(*bytes_);
    if (!made) return nullptr;  // the next call tries again
    compressed_size_.store(made->size(), std::memory_order_relaxed);
    compressed_ = std::move(made);
    made_.store(true, std::memory_order_release);
    call.Finish(compressed_);
    return holdingBody(compressed_);
  }
}

std::shared_ptr<const SharedBody> SharedBodies::For(
    const std::string& name, std::shared_ptr<const std::string> bytes) {
  std::optional<std::shared_ptr<const SharedBody>> kept = bodies_.Find(name);
  if (kept && (*kept)->Holds(bytes)) return std::move(*kept);
  auto body = std::make_shared<const SharedBody>(std::move(bytes));
  bodies_.Put(name, body);
  return body;
}

}  // namespace parley
