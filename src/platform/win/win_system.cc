#include "platform/win/win_system.h"

namespace varo::win {

System& win_system() {
  static WinProcesses processes;
  static WinFiles files;
  static WinHttp http;
  static WinClock clock;
  static WinHost host;
  static System system{processes, files, http, clock, host};
  return system;
}

}  // namespace varo::win
