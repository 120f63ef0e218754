#include "core/piece_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace varo {
namespace {

std::string piece_of(size_t i) { return std::to_string(i) + std::string(i % 7, static_cast<char>('a' + i % 26)); }

// The consumer sees every piece whole and in order, also when the slots are reused.
TEST(PiecePipelineTest, PiecesArriveWholeAndInOrder) {
  for (size_t depth : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    std::vector<std::string> seen;
    PiecePipeline pipeline(depth, [&](std::string_view piece) {
      seen.emplace_back(piece);
      return true;
    });
    std::vector<std::string> sent;
    for (size_t i = 0; i < 200; ++i) {
      sent.push_back(piece_of(i));
      ASSERT_TRUE(pipeline.push(sent.back()));
    }
    EXPECT_TRUE(pipeline.finish());
    EXPECT_EQ(seen, sent);
  }
}

// A refused piece ends the stream: nothing after it reaches the consumer, and the producer
// learns of it within the pieces that may wait.
TEST(PiecePipelineTest, RefusalStopsTheStream) {
  constexpr size_t depth = 2, refused_at = 2;
  std::vector<std::string> seen;
  PiecePipeline pipeline(depth, [&](std::string_view piece) {
    seen.emplace_back(piece);
    return seen.size() <= refused_at;
  });
  size_t first_false = 0;
  while (first_false < 100 && pipeline.push(piece_of(first_false))) ++first_false;
  EXPECT_LE(first_false, refused_at + depth + 1);
  EXPECT_FALSE(pipeline.push("later"));
  EXPECT_FALSE(pipeline.finish());
  EXPECT_EQ(seen, (std::vector<std::string>{piece_of(0), piece_of(1), piece_of(2)}));
}

// A slow consumer holds the producer back: never more than `depth` pieces are received and
// not yet consumed.
TEST(PiecePipelineTest, ProducerWaitsForASlowConsumer) {
  constexpr size_t depth = 3;
  std::atomic<size_t> pushed = 0, consumed = 0, most_ahead = 0;
  PiecePipeline pipeline(depth, [&](std::string_view) {
    most_ahead = std::max<size_t>(most_ahead, pushed - consumed);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++consumed;
    return true;
  });
  for (size_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(pipeline.push(piece_of(i)));
    ++pushed;
  }
  EXPECT_TRUE(pipeline.finish());
  EXPECT_EQ(consumed, 20u);
  EXPECT_LE(most_ahead, depth);
}

// Abandoned with pieces waiting, the pipeline drops them and its thread ends; what was
// consumed is a prefix of what was sent.
TEST(PiecePipelineTest, AbandonDropsWaitingPieces) {
  std::vector<std::string> seen;
  std::vector<std::string> sent;
  {
    PiecePipeline pipeline(4, [&](std::string_view piece) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      seen.emplace_back(piece);
      return true;
    });
    for (size_t i = 0; i < 10; ++i) {
      sent.push_back(piece_of(i));
      ASSERT_TRUE(pipeline.push(sent.back()));
    }
  }
  ASSERT_LE(seen.size(), sent.size());
  EXPECT_EQ(seen, std::vector<std::string>(sent.begin(), sent.begin() + static_cast<long>(seen.size())));
}

// The writer is behind (pieces wait) when it refuses one, while the producer is copying the
// next: that piece is dropped, never handed to the writer after the refusal.
TEST(PiecePipelineTest, RefusalWhileTheWriterIsBehindDropsThePieceBeingCopied) {
  const std::string big(4 << 20, 'x');
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<size_t> pushed = 0;
    std::atomic<size_t> seen = 0;
    PiecePipeline pipeline(4, [&](std::string_view) {
      ++seen;
      while (pushed < 2) std::this_thread::yield();
      return false;
    });
    for (size_t i = 0; i < 100 && pipeline.push(big); ++i) ++pushed;
    EXPECT_FALSE(pipeline.finish());
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(pipeline.fault(), "");
  }
}

// Whatever throws inside the pipeline (the writer, an allocation) refuses the stream and
// leaves its reason for the producer instead of ending the process.
TEST(PiecePipelineTest, AnExceptionInTheWriterRefusesTheStreamWithItsReason) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string fault;
  };
  const Case cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, "storing a received piece failed: std::bad_alloc"},
      {"runtime error", [] { throw std::runtime_error("disk gone"); }, "storing a received piece failed: disk gone"},
      {"not an exception", [] { throw 7; }, "storing a received piece failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    PiecePipeline pipeline(2, [&](std::string_view piece) {
      seen.emplace_back(piece);
      if (seen.size() == 2) c.raise();
      return true;
    });
    size_t accepted = 0;
    while (accepted < 50 && pipeline.push(piece_of(accepted))) ++accepted;
    EXPECT_LT(accepted, 50u);
    EXPECT_FALSE(pipeline.finish());
    EXPECT_EQ(seen, (std::vector<std::string>{piece_of(0), piece_of(1)}));
    EXPECT_EQ(pipeline.fault(), c.fault);
  }
}

}  // namespace
}  // namespace varo
