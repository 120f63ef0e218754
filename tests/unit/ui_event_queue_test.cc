/*
 * Exercises the queue carrying worker events to the window thread: send_ui_event appends and calls
 * the window notifier, take_ui_events drains everything queued at once in send order. The tests
 * cover bursts, a queue with no window, a concurrent sender and the lifetime of shared queues.
 */
#include "ui/ui_event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace varo::testing {
namespace {

TEST(UiEventQueue, BurstIsTakenAtOnceInOrderAndLaterNudgesFindItEmpty) {
  UiEventQueue queue;
  int nudges = 0;
  queue.set_window_notify([&nudges] { ++nudges; });
  for (int i = 0; i < 10; ++i) send_ui_event(queue, UiEvent::line("line " + std::to_string(i)));

  std::vector<UiEvent> taken = take_ui_events(queue);
  ASSERT_EQ(taken.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(taken[i], UiEvent::line("line " + std::to_string(i)));
  EXPECT_EQ(nudges, 10);  // one per event
  // The nine nudges after the burst was taken find the queue empty.
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(take_ui_events(queue).empty());
}

// With no notifier set, sends still queue, and the first take returns them in order.
TEST(UiEventQueue, WithoutWindowEventsWaitForTheFirstTake) {
  UiEventQueue queue;
  EXPECT_FALSE(queue.has_window());
  send_ui_event(queue, UiEvent::status("Installing\u2026"));
  send_ui_event(queue, UiEvent::finished(true));
  EXPECT_EQ(take_ui_events(queue),
            (std::vector<UiEvent>{UiEvent::status("Installing\u2026"), UiEvent::finished(true)}));
}

// One worker appends while the window thread keeps taking: nothing is lost, duplicated or
// reordered, whatever the interleaving (run under the sanitizers).
TEST(UiEventQueue, ConcurrentAppendsAndTakesKeepEveryEventInOrder) {
  auto queue = std::make_shared<UiEventQueue>();
  std::atomic<int> nudges = 0;
  queue->set_window_notify([&nudges] { nudges.fetch_add(1, std::memory_order_relaxed); });
  constexpr int kEvents = 20000;
  std::thread worker([share = queue] {
    for (int i = 0; i < kEvents; ++i) send_ui_event(*share, UiEvent::line(std::to_string(i)));
    send_ui_event(*share, UiEvent::finished(true));
  });

  std::vector<UiEvent> seen;
  // Takes until the finished event, which the worker sends last, so the loop ends only after every
  // line is seen.
  while (seen.empty() || seen.back() != UiEvent::finished(true)) {
    for (UiEvent& e : take_ui_events(*queue)) seen.push_back(std::move(e));
    std::this_thread::yield();
  }
  worker.join();

  ASSERT_EQ(seen.size(), static_cast<size_t>(kEvents) + 1);
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(seen[i], UiEvent::line(std::to_string(i))) << i;
  EXPECT_EQ(nudges.load(), kEvents + 1);
}

TEST(UiEventQueue, EventsStillQueuedGoWithTheLastShare) {
  std::weak_ptr<UiEventQueue> watch;
  {
    auto runner_share = std::make_shared<UiEventQueue>();
    watch = runner_share;
    SharedUiEventQueue worker_share = runner_share;
    // Dropping the runner's share leaves the worker's keeping the queue alive; the queued line
    // goes when that last share leaves scope.
    runner_share.reset();
    send_ui_event(*worker_share, UiEvent::line("never shown"));
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace varo::testing
