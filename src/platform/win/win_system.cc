#include "platform/win/win_system.h"

namespace varo::win {

System& win_system() {
  static WinHost host;
  static WinProcesses processes(host);
  static WinFiles files;
  static WinHttp http(host);
  static WinClock clock;
  static WinCodeSigning signing(host);
  static WinRegistry registry;
  static System system{processes, files, http, clock, host, signing, registry};
  return system;
}

}  // namespace varo::win
