// The way every program with a load-time winhttp import is exposed: run from a folder that holds
// a winhttp.dll, it loads that copy. The tests run it beside the planted DLL to show that the
// plant works, so that the installer not loading it means something.
#include <windows.h>
#include <winhttp.h>

int main(int argc, char** argv) {
  (void)argv;
  // Referenced, so that it is imported at load time, but never called: the planted copy
  // exports nothing.
  if (argc > 1000) return WinHttpCheckPlatform() ? 0 : 1;
  return 0;
}
