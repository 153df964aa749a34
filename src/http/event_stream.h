// EventStreamHub: long-lived replies (event streams) that wait in a reactor
// instead of holding a thread each; EventStream, one of them.
#ifndef PARLEY_HTTP_EVENT_STREAM_H_
#define PARLEY_HTTP_EVENT_STREAM_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace parley {

class EventStreamHub;

// One open stream: a socket taken from the HTTP layer after its reply head
// was decided, written to by its owner. Owned by its shard of the hub; used
// only on that shard's thread (the callbacks and jobs the hub runs there),
// and valid until its `ended` callback has returned.
class EventStream : public std::enable_shared_from_this<EventStream> {
 public:
  // The shard whose thread serves this stream.
  int shard() const { return shard_; }
  // Queues bytes to send after those queued before. When more than the
  // hub's max_queued bytes wait unsent (the client does not read), the
  // stream is ended at once, its connection reset. Returns false once the
  // stream has ended.
  bool Send(std::shared_ptr<const std::string> bytes);
  // Ends the stream (closing its connection); `ended` runs once.
  void End();
  bool ended() const { return ended_; }

 private:
  friend class EventStreamHub;
  struct Io;
  EventStream(EventStreamHub* hub, int shard) : hub_(hub), shard_(shard) {}
  void finish(bool reset);
  void startWrite();
  void startRead();

  EventStreamHub* const hub_;
  const int shard_;
  std::shared_ptr<Io> io_;  // the descriptor and what waits on it
  std::vector<std::shared_ptr<const std::string>> queue_;  // unsent, in order
  std::size_t sent_front_ = 0;  // how many of queue_ are being written
  std::size_t queued_ = 0;      // bytes in queue_
  bool writing_ = false;
  bool ended_ = false;
  std::chrono::steady_clock::time_point last_send_;
  std::function<void(EventStream*)> ended_callback_;
};

// Streams on a few reactor threads ("shards"), each with an event loop of
// its own; a stream stays on the shard it was opened on. Every
// `heartbeat` of silence a stream is sent the comment line ": keep-alive"
// and a blank line. A stream ends when the client closes its connection or
// sends a byte that cannot be read, when a write fails, when it falls
// behind (EventStream::Send) or when its owner ends it.
//
// Thread-safe: Open and Post may be called from any thread. Destroying the
// hub stops its threads and closes every stream left, without calling
// their `ended` callbacks.
class EventStreamHub {
 public:
  struct Options {
    int threads = 4;
    std::chrono::milliseconds heartbeat{25000};
    std::size_t max_queued = 256 * 1024;
  };

  explicit EventStreamHub(Options options);
  ~EventStreamHub();
  EventStreamHub(const EventStreamHub&) = delete;
  EventStreamHub& operator=(const EventStreamHub&) = delete;

  int shards() const { return static_cast<int>(shards_.size()); }

  // Takes the connected socket `fd` (closing it in every case) onto the
  // next shard in turn, and there: queues `first` (the reply head and
  // whatever goes with it), then calls `opened` with the stream, which from
  // then on may be sent to. `ended` runs on the same thread once the stream
  // has ended, whoever ended it.
  void Open(int fd, std::string first, std::function<void(EventStream*)> opened,
            std::function<void(EventStream*)> ended);
  // Runs `job` on the thread of `shard`, after the jobs posted before it.
  void Post(int shard, std::function<void()> job);

  // Open streams, counted over every shard.
  std::size_t OpenCount() const;

 private:
  friend class EventStream;
  struct Shard;
  void tick(Shard* shard);

  const Options options_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::uint64_t> next_shard_{0};
};

}  // namespace parley

#endif  // PARLEY_HTTP_EVENT_STREAM_H_
