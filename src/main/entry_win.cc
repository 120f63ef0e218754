// Process entry of the Windows build. Until the front ends exist it only reports that this
// build cannot install yet; it never claims an install ran.
#include <windows.h>

#include <cstdio>

int wmain(int, wchar_t**) {
  AttachConsole(ATTACH_PARENT_PROCESS);
  std::fputs("Error: this build has no install front end yet\n", stderr);
  return 1;
}
