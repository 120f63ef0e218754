// What screen readers learn about the installer window beyond its controls' own texts: names
// where a text alone would not say what a control is, and the status line as a polite live
// region, so that a new status and the outcome are read out without taking the focus.
#pragma once

#include <windows.h>

struct IAccPropServices;

namespace varo::win {

// Dynamic annotations (IAccPropServices) of the window's controls; cleared before the
// controls go. Without the service (COM unavailable) the controls keep the names of their texts.
class AccessibleAnnotations {
 public:
  AccessibleAnnotations() = default;
  AccessibleAnnotations(const AccessibleAnnotations&) = delete;
  AccessibleAnnotations& operator=(const AccessibleAnnotations&) = delete;
  ~AccessibleAnnotations();

  void name(HWND control, const wchar_t* name);
  void polite_live_region(HWND control);
  void clear();

 private:
  bool ready();
  IAccPropServices* services_ = nullptr;
  bool tried_ = false;
  HWND annotated_[4]{};
  int count_ = 0;
};

// Tells screen readers that the live region's text has changed (read out as it now stands).
void announce_live_region(HWND control);

}  // namespace varo::win
