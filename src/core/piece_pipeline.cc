#include "core/piece_pipeline.h"

#include <utility>

namespace varo {

PiecePipeline::PiecePipeline(size_t depth, Consumer consume)
    : depth_(depth == 0 ? 1 : depth), consume_(std::move(consume)) {}

PiecePipeline::~PiecePipeline() { abandon(); }

void PiecePipeline::abandon() { stop(/*drain=*/false); }

bool PiecePipeline::push(std::string_view piece) {
  std::string slot;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return refused_ || in_flight_ < depth_; });
    if (refused_) return false;
    ++in_flight_;
    if (!spare_.empty()) {
      slot = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  // The copy is made outside the lock, while the consumer works on the pieces before it.
  slot.assign(piece);
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(slot));
  }
  changed_.notify_all();
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  return true;
}

void PiecePipeline::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !waiting_.empty() || closing_; });
    if (waiting_.empty() || dropping_) return;
    std::string piece = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    const bool taken = consume_(piece);
    lock.lock();
    --in_flight_;
    piece.clear();
    spare_.push_back(std::move(piece));
    if (!taken) {
      refused_ = true;
      in_flight_ -= waiting_.size();
      waiting_.clear();
    }
    changed_.notify_all();
  }
}

void PiecePipeline::stop(bool drain) {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    dropping_ = !drain;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool PiecePipeline::finish() {
  stop(/*drain=*/true);
  std::lock_guard lock(mutex_);
  return !refused_;
}

}  // namespace varo
