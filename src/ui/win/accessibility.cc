/*
 * Attaches accessibility properties to controls through the COM accessible-property service, which
 * is created lazily on the first annotation. Each successful annotation records its window in a
 * fixed four-entry list, and clear strips both properties from every recorded window. The
 * destructor clears before releasing the service, because clearing still calls it.
 */
#include "ui/win/accessibility.h"

#include <ole2.h>
#include <oleacc.h>

namespace varo::win {

namespace {

// Spelled out here: the import libraries that define them would also import oleacc.dll, and the
// service is reached through COM alone.
constexpr CLSID kAccPropServicesClass{0xb5f8350b, 0x0548, 0x48b1, {0xa6, 0xee, 0x88, 0xbd, 0x00, 0xb4, 0xa5, 0xe7}};
constexpr IID kAccPropServicesInterface{0x6e26e776, 0x04f0, 0x495d, {0x80, 0xe4, 0x33, 0x30, 0x35, 0x2e, 0x31, 0x69}};
constexpr GUID kNameProperty{0x608d3df8, 0x8128, 0x4aa7, {0xa4, 0x28, 0xf5, 0x5e, 0x49, 0x26, 0x72, 0x91}};
// UI Automation's LiveSetting, which MSAA clients read through the same annotations.
constexpr GUID kLiveSettingProperty{0xc12bcd8e, 0x2a8e, 0x4950, {0x8a, 0xe7, 0x36, 0x25, 0x11, 0x1d, 0x58, 0xeb}};
constexpr LONG kLiveSettingPolite = 1;

}  // namespace

AccessibleAnnotations::~AccessibleAnnotations() {
  clear();
  if (services_) services_->Release();
}

bool AccessibleAnnotations::ready() {
  // The service is created at most once: a failed CoCreateInstance is not retried, so later calls
  // see null and do nothing.
  if (!tried_) {
    tried_ = true;
    void* got = nullptr;
    if (SUCCEEDED(CoCreateInstance(kAccPropServicesClass, nullptr, CLSCTX_INPROC_SERVER, kAccPropServicesInterface,
                                   &got)))
      services_ = static_cast<IAccPropServices*>(got);
  }
  return services_ != nullptr;
}

void AccessibleAnnotations::name(HWND control, const wchar_t* name) {
  // At most four annotations are recorded, and a fifth is skipped without notice. A control that
  // is both named and made a live region takes two slots.
  if (!control || !ready() || count_ == 4) return;
  if (SUCCEEDED(services_->SetHwndPropStr(control, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, kNameProperty,
                                          name)))
    annotated_[count_++] = control;
}

void AccessibleAnnotations::polite_live_region(HWND control) {
  if (!control || !ready() || count_ == 4) return;
  VARIANT polite{};
  polite.vt = VT_I4;
  polite.lVal = kLiveSettingPolite;
  if (SUCCEEDED(services_->SetHwndProp(control, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF,
                                       kLiveSettingProperty, polite)))
    annotated_[count_++] = control;
}

void AccessibleAnnotations::clear() {
  const MSAAPROPID props[] = {kNameProperty, kLiveSettingProperty};
  // Both properties are cleared from each recorded control, whichever was set; count_ grows only
  // after services_ was obtained, so services_ is non-null here.
  for (int i = 0; i < count_; ++i)
    services_->ClearHwndProps(annotated_[i], static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, props, 2);
  count_ = 0;
}

void announce_live_region(HWND control) {
  if (control) NotifyWinEvent(EVENT_OBJECT_LIVEREGIONCHANGED, control, OBJID_CLIENT, CHILDID_SELF);
}

}  // namespace varo::win
