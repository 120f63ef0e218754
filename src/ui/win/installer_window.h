// The installer window ("installation terminal") and its runner: the window on the main
// thread, the run's work on a worker thread that reaches the window only through the queue.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ui/ui_event_queue.h"
#include "ui/win/installer_window_state.h"

namespace varo::win {

// The body of the worker thread; given its share of the run's queue.
using WindowWorker = std::function<void(SharedUiEventQueue)>;

// server_url present: the install look (title, subtitle, header with `detail`); absent: the
// support look, whose window stays hidden behind the banner. Returns the run's status when the
// message loop ends; 1 when the window cannot be created (the worker is then never started).
int run_installer_window(const std::optional<std::string>& server_url, const std::string& detail,
                         WindowWorker worker, SupportLook& support = no_support_banner());

}  // namespace varo::win
