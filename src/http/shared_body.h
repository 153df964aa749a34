// SharedBody: one reply body that many replies send, with its gzip stream
// made once for all of them.
#ifndef PARLEY_HTTP_SHARED_BODY_H_
#define PARLEY_HTTP_SHARED_BODY_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "util/bounded_cache.h"
#include "util/single_flight.h"

namespace parley {

struct GzipBlocks;  // gzip.h

// The bytes of a whole reply body, unchanged for as long as anyone holds
// them, and their gzip stream (GzipBody, gzip.h): compressed by the first
// caller of Compressed while any others that ask meanwhile wait for it, then
// kept. Held by shared pointer by the caches that keep bodies and by the
// replies that send them. Thread-safe: once made, the stream is read
// without a lock; while it is made, the others wait on the in-flight
// compression (util/single_flight.h), holding no lock.
//
// A body owned by a shared pointer is kept alive by the pointers to its
// bytes and stream that it hands out: a reply that still sends them holds
// the whole body, so that whoever knows it by weak pointer (the message
// pages too large to keep) finds it for as long as any reply sends it.
class SharedBody : public std::enable_shared_from_this<SharedBody> {
 public:
  // REQUIRES: bytes is not null.
  explicit SharedBody(std::shared_ptr<const std::string> bytes);
  // A body whose first `same` bytes are those of `base`'s: its stream
  // reuses the compressed blocks of base's (gzip.h) that lie within them,
  // when base is still held and compressed by then.
  SharedBody(std::shared_ptr<const std::string> bytes,
             std::weak_ptr<const SharedBody> base, std::size_t same);
  SharedBody(const SharedBody&) = delete;
  SharedBody& operator=(const SharedBody&) = delete;

  // The bytes; the pointer holds this body too when a shared pointer owns
  // it.
  std::shared_ptr<const std::string> bytes() const;
  // Whether the bytes are `bytes` (the same object).
  bool Holds(const std::shared_ptr<const std::string>& bytes) const {
    return bytes_ == bytes;
  }

  // The gzip stream of bytes(), byte for byte what a fresh compression of
  // them gives; null when no compressor could be made (then tried again at
  // the next call). Holds this body as bytes() does.
  std::shared_ptr<const std::string> Compressed() const;

  // The memory the body takes: its bytes and, once made, its stream.
  std::size_t MemoryUse() const {
    return bytes_->size() + compressed_size_.load(std::memory_order_relaxed);
  }

 private:
  // `part` (bytes_ or compressed_) as a pointer that owns this body too.
  std::shared_ptr<const std::string> holdingBody(
      const std::shared_ptr<const std::string>& part) const;

  // The stream with its blocks once made, else null.
  std::shared_ptr<const GzipBlocks> blocks() const;
  // The stream, holding this body. REQUIRES: made_.
  std::shared_ptr<const std::string> stream() const;

  const std::shared_ptr<const std::string> bytes_;
  const std::weak_ptr<const SharedBody> base_;
  const std::size_t same_ = 0;
  // The compression in flight; its leader writes compressed_ before made_
  // becomes true, and compressed_ is read only after made_ is seen true.
  mutable SingleFlight<int, bool> making_;
  mutable std::atomic<bool> made_{false};
  mutable std::shared_ptr<const GzipBlocks> compressed_;
  mutable std::atomic<std::size_t> compressed_size_{0};
};

// The SharedBody of each of a few names (a page file's path) for the bytes
// last given with that name: the same SharedBody, and so the same
// compressed stream, for as long as the same bytes (the same object, as a
// FileCache hands out while the file is unchanged) come with the name; new
// bytes make a new one. Holding the bytes keeps their address from being
// reused while they are kept. Owned by Server. Thread-safe; its cache's
// lock is a leaf. Capacity zero makes a new SharedBody every time.
class SharedBodies {
 public:
  static constexpr std::size_t kCapacity = 64;
  explicit SharedBodies(std::size_t capacity = kCapacity)
      : bodies_({capacity}) {}
  SharedBodies(const SharedBodies&) = delete;
  SharedBodies& operator=(const SharedBodies&) = delete;

  // REQUIRES: bytes is not null.
  std::shared_ptr<const SharedBody> For(
      const std::string& name, std::shared_ptr<const std::string> bytes);
  // Replaces the capacity and drops every entry.
  void SetCapacity(std::size_t capacity) { bodies_.SetLimits({capacity}); }

 private:
  BoundedCache<std::string, std::shared_ptr<const SharedBody>> bodies_;
};

}  // namespace parley

#endif  // PARLEY_HTTP_SHARED_BODY_H_
