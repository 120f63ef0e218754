#include "ui/ui_event_queue.h"

#include <new>

namespace varo {

void UiEventQueue::send(UiEvent event) {
  try {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  } catch (const std::bad_alloc&) {
    // The worker must never stop on the window's account: this event is lost, later ones
    // (the outcome, Finished) still get their chance.
  }
  // A failed post leaves the event queued for the next nudge.
  if (notify_) notify_();
}

std::vector<UiEvent> UiEventQueue::take_all() {
  std::deque<UiEvent> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(events_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

}  // namespace varo
