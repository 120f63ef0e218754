#include "platform/win/win_system.h"

namespace varo::win {

System& win_system() {
  static WinHost host;
  static WinProcesses processes(host);
  static WinFiles files;
  static WinHttp http(host);
  static WinClock clock;
  static System system{processes, files, http, clock, host};
  return system;
}

}  // namespace varo::win
