// A stream's pieces handed to a consumer on a thread of its own, so that producing the next
// piece (the network) overlaps consuming the ones before (hashing, writing to disk).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varo {

// At most `depth` pieces wait at any time: memory stays bounded whatever the stream's length.
// The consumer sees the pieces in order; once it refuses one (returns false) it is given no
// more and the producer is told at its next push. The thread starts with the first piece and
// has ended when finish() or the destructor returns. No exception leaves it: a piece that
// cannot be copied, a thread that cannot start or a consumer that throws refuses the stream,
// and fault() says why.
class PiecePipeline {
 public:
  using Consumer = std::function<bool(std::string_view)>;
  PiecePipeline(size_t depth, Consumer consume);
  // Drops the pieces still waiting and ends the thread.
  ~PiecePipeline();
  PiecePipeline(const PiecePipeline&) = delete;
  PiecePipeline& operator=(const PiecePipeline&) = delete;

  // Copies the piece into a free slot, waiting for one. false: the consumer refused a piece,
  // this one is dropped and so will every later one be.
  bool push(std::string_view piece);
  // Waits until every piece pushed has been consumed and ends the thread. true: the consumer
  // took them all. Nothing may be pushed afterwards.
  bool finish();
  // Drops the pieces still waiting and ends the thread, as the destructor does.
  void abandon();
  // Why the stream was refused when the consumer did not decide it (an exception); empty
  // otherwise.
  std::string fault() const;

 private:
  void run();
  // Ends the thread; with `drain`, only after the waiting pieces have been consumed.
  void stop(bool drain);
  // Refuses the stream and drops the waiting pieces; `fault` is kept if it is the first reason.
  void refuse_locked(std::string fault);

  const size_t depth_;
  Consumer consume_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> waiting_;  // pushed, not yet taken by the consumer
  std::vector<std::string> spare_;   // consumed, kept for their capacity
  size_t in_flight_ = 0;             // slots taken: waiting or being consumed
  bool closing_ = false, dropping_ = false, refused_ = false;
  std::string fault_;
  std::thread thread_;
};

}  // namespace varo
