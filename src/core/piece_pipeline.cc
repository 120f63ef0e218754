#include "core/piece_pipeline.h"

#include <exception>
#include <utility>

namespace varo {

namespace {

// The one text a failure outside the consumer's own judgement leaves for the producer.
std::string fault_text(std::string_view what, const std::exception* ex) {
  std::string text(what);
  if (ex && *ex->what()) text += std::string(": ") + ex->what();
  return text;
}

}  // namespace

PiecePipeline::PiecePipeline(size_t depth, Consumer consume)
    : depth_(depth == 0 ? 1 : depth), consume_(std::move(consume)) {}

PiecePipeline::~PiecePipeline() { abandon(); }

void PiecePipeline::abandon() { stop(/*drain=*/false); }

void PiecePipeline::refuse_locked(std::string fault) {
  if (!refused_ && !fault.empty()) fault_ = std::move(fault);
  refused_ = true;
  in_flight_ -= waiting_.size();
  waiting_.clear();
}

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
  // The copy is made outside the lock, while the consumer works on the pieces before it; the
  // consumer may refuse meanwhile, so the refusal is looked at again before the piece is queued.
  try {
    slot.assign(piece);
    std::lock_guard lock(mutex_);
    if (refused_) {
      --in_flight_;
      return false;
    }
    waiting_.push_back(std::move(slot));
  } catch (const std::exception& ex) {
    std::lock_guard lock(mutex_);
    --in_flight_;
    refuse_locked(fault_text("no memory for a received piece", &ex));
    changed_.notify_all();
    return false;
  }
  changed_.notify_all();
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception& ex) {
      std::lock_guard lock(mutex_);
      refuse_locked(fault_text("could not start the thread that stores the pieces", &ex));
      return false;
    }
  }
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
    bool taken = false;
    std::string fault;
    try {
      taken = consume_(piece);
    } catch (const std::exception& ex) {
      fault = fault_text("storing a received piece failed", &ex);
    } catch (...) {
      fault = fault_text("storing a received piece failed", nullptr);
    }
    lock.lock();
    --in_flight_;
    piece.clear();
    // Keeping the slot is only an economy; without memory for it the piece is let go.
    try {
      spare_.push_back(std::move(piece));
    } catch (const std::exception&) {
    }
    if (!taken) refuse_locked(std::move(fault));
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

std::string PiecePipeline::fault() const {
  std::lock_guard lock(mutex_);
  return fault_;
}

}  // namespace varo
