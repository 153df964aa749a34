/*
 * Keeps one gzip stream per reply body for the replies that share it, and finds such bodies by
 * name. Compressed checks made_, then one caller leads the work while others wait for its result.
 * Both bytes and stream go out through holdingBody, which ties them to the body's lifetime.
 */
#include "http/shared_body.h"

#include <optional>
#include <utility>

#include "http/gzip.h"

namespace parley {

SharedBody::SharedBody(std::shared_ptr<const std::string> bytes)
    : bytes_(std::move(bytes)) {}

SharedBody::SharedBody(std::shared_ptr<const std::string> bytes,
                       std::weak_ptr<const SharedBody> base, std::size_t same)
    : bytes_(std::move(bytes)), base_(std::move(base)), same_(same) {}

std::shared_ptr<const GzipBlocks> SharedBody::blocks() const {
  if (!made_.load(std::memory_order_acquire)) return nullptr;
  return compressed_;
}

std::shared_ptr<const std::string> SharedBody::bytes() const {
  return holdingBody(bytes_);
}

std::shared_ptr<const std::string> SharedBody::holdingBody(
    const std::shared_ptr<const std::string>& part) const {
  std::shared_ptr<const SharedBody> self = weak_from_this().lock();
  if (!self) return part;  // not owned by a shared pointer
  // Aliasing constructor: the result counts as an owner of the body but points at part's string,
  // which the body keeps alive.
  return std::shared_ptr<const std::string>(std::move(self), part.get());
}

std::shared_ptr<const std::string> SharedBody::stream() const {
  return holdingBody(
      std::shared_ptr<const std::string>(compressed_, &compressed_->stream));
}

std::shared_ptr<const std::string> SharedBody::Compressed() const {
  for (;;) {
    if (made_.load(std::memory_order_acquire)) return stream();
    auto call = making_.Join(0);
    if (!call.leader()) {
      if (call.Wait()) return stream();
      continue;  // its maker could not make it: one of the waiters tries
    }
    // A compression that ended between the look above and the join.
    if (made_.load(std::memory_order_acquire)) {
      call.Finish(true);
      return stream();
    }
    // Keeps the base's blocks alive after the base itself is let go below; null when it is gone or
    // not yet compressed.
    std::shared_ptr<const GzipBlocks> base_blocks;
    if (std::shared_ptr<const SharedBody> base = base_.lock()) {
      base_blocks = base->blocks();
    }
    std::shared_ptr<const GzipBlocks> made =
        GzipBodyBlocks(*bytes_, base_blocks.get(), same_);
    if (!made) return nullptr;  // the next call tries again
    compressed_size_.store(made->stream.size(), std::memory_order_relaxed);
    compressed_ = std::move(made);
    // Must follow the write of compressed_: the release pairs with the acquire loads, so whoever
    // sees true may read the pointer without a lock.
    made_.store(true, std::memory_order_release);
    call.Finish(true);
    return stream();
  }
}

std::shared_ptr<const SharedBody> SharedBodies::For(
    const std::string& name, std::shared_ptr<const std::string> bytes) {
  std::optional<std::shared_ptr<const SharedBody>> kept = bodies_.Find(name);
  if (kept && (*kept)->Holds(bytes)) return std::move(*kept);
  auto body = std::make_shared<const SharedBody>(std::move(bytes));
  // Find and Put are separate steps, so two threads may each make a body for one name; each then
  // compresses its own.
  bodies_.Put(name, body);
  return body;
}

}  // namespace parley
