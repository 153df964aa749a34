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
    int state = state_.load(std::memory_order_acquire);
    if (state == kMade) return holdingBody(compressed_);
    if (state == kMaking) {
      state_.wait(kMaking, std::memory_order_acquire);
      continue;
    }
    if (!state_.compare_exchange_strong(state, kMaking,
                                        std::memory_order_acquire)) {
      continue;
    }
    // This caller makes the stream; whatever happens, the others go on.
    struct Publish {
      const SharedBody* body;
      int state = kNone;
      ~Publish() {
        body->state_.store(state, std::memory_order_release);
        body->state_.notify_all();
      }
    } publish{this};
    std::shared_ptr<const std::string> made = GzipBody(*bytes_);
    if (!made) return nullptr;  // the next call tries again
    compressed_size_.store(made->size(), std::memory_order_relaxed);
    compressed_ = std::move(made);
    publish.state = kMade;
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
