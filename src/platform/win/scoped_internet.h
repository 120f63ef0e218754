// The owner of WinHTTP handles.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include "platform/win/scoped_handle.h"

namespace varo::win {

namespace scoped_detail {
inline void close_internet(HINTERNET h) { WinHttpCloseHandle(h); }
}  // namespace scoped_detail

// Sessions, connections and requests alike.
using InternetTraits = NullInvalidTraits<HINTERNET, scoped_detail::close_internet>;
using ScopedInternet = ScopedHandle<InternetTraits>;

}  // namespace varo::win
