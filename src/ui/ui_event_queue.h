// The one channel from a window run's worker thread to the window thread. The worker appends
// and nudges the window; the window takes everything queued at once and applies it outside the
// lock, so the worker never waits on the user interface.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ui/ui_event.h"

namespace varo {

class UiEventQueue {
 public:
  // How the window is nudged (on Windows: PostMessageW(window, WM_APP+1, 0, 0)). Set once by
  // the runner right after the window exists and before any worker does, so reading it needs
  // no lock; never changed afterwards.
  using Notify = std::function<void()>;
  void set_window_notify(Notify notify) { notify_ = std::move(notify); }
  bool has_window() const { return static_cast<bool>(notify_); }

  // Appends under the lock, then nudges the window outside it. Never fails: an event that
  // cannot be stored is dropped, and the window is nudged all the same.
  void send(UiEvent event);
  // Every queued event in order, leaving the queue empty.
  std::vector<UiEvent> take_all();

 private:
  std::mutex mutex_;
  std::deque<UiEvent> events_;
  Notify notify_;
};

// Shared by the runner, the window's state and the worker; lives until the last releases it.
using SharedUiEventQueue = std::shared_ptr<UiEventQueue>;

inline void send_ui_event(UiEventQueue& queue, UiEvent event) { queue.send(std::move(event)); }
inline std::vector<UiEvent> take_ui_events(UiEventQueue& queue) { return queue.take_all(); }

}  // namespace varo
