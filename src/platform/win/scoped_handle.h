// One move-only owner for every kind of Win32 handle, with a traits class per kind. Closing
// keeps the thread's last error intact so a failure can still be read after cleanup.
//
// A traits class names the raw type, the value that means "nothing owned", whether a value is
// owned, and how to give it back:
//   struct Traits {
//     using Handle = ...;
//     static Handle invalid();
//     static bool is_valid(Handle);
//     static void close(Handle);
//   };
#pragma once

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <utility>

namespace varo::win {

template <typename Traits>
class ScopedHandle {
 public:
  using Handle = typename Traits::Handle;
  ScopedHandle() = default;
  explicit ScopedHandle(Handle h) : h_(h) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScopedHandle(ScopedHandle&& other) noexcept : h_(std::exchange(other.h_, Traits::invalid())) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.h_, Traits::invalid()));
    return *this;
  }
  ~ScopedHandle() { reset(); }

  bool valid() const { return Traits::is_valid(h_); }
  explicit operator bool() const { return valid(); }
  Handle get() const { return h_; }
  // For APIs that hand the new handle out through a pointer; whatever was owned is closed first.
  Handle* receive() {
    reset();
    return &h_;
  }
  Handle release() { return std::exchange(h_, Traits::invalid()); }
  void reset(Handle h = Traits::invalid()) {
    if (Traits::is_valid(h_)) {
      DWORD saved = GetLastError();
      Traits::close(h_);
      SetLastError(saved);
    }
    h_ = h;
  }

 private:
  Handle h_ = Traits::invalid();
};

// Traits for the raw types whose "nothing" is a null pointer. Close is a plain function of the
// program's own: an imported API's address is not a constant.
template <typename T, void (*Close)(T)>
struct NullInvalidTraits {
  using Handle = T;
  static Handle invalid() { return nullptr; }
  static bool is_valid(Handle h) { return h != nullptr; }
  static void close(Handle h) { Close(h); }
};

// Files, processes, threads, pipes, events: CreateFile reports failure as INVALID_HANDLE_VALUE,
// most others as null; neither is ever closed.
struct KernelHandleTraits {
  using Handle = HANDLE;
  static Handle invalid() { return nullptr; }
  static bool is_valid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Handle h) { CloseHandle(h); }
};
using ScopedKernelHandle = ScopedHandle<KernelHandleTraits>;

// FindFirstFileEx searches: failure is INVALID_HANDLE_VALUE, and FindClose ends them.
struct FindHandleTraits {
  using Handle = HANDLE;
  static Handle invalid() { return INVALID_HANDLE_VALUE; }
  static bool is_valid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Handle h) { FindClose(h); }
};
using ScopedFind = ScopedHandle<FindHandleTraits>;

namespace scoped_detail {
inline void close_internet(HINTERNET h) { WinHttpCloseHandle(h); }
inline void close_algorithm(BCRYPT_ALG_HANDLE h) { BCryptCloseAlgorithmProvider(h, 0); }
inline void destroy_hash(BCRYPT_HASH_HANDLE h) { BCryptDestroyHash(h); }
inline void destroy_crypt_key(BCRYPT_KEY_HANDLE k) { BCryptDestroyKey(k); }
inline void free_certificate(PCCERT_CONTEXT c) { CertFreeCertificateContext(c); }
inline void close_store(HCERTSTORE s) { CertCloseStore(s, 0); }
inline void free_chain(PCCERT_CHAIN_CONTEXT c) { CertFreeCertificateChain(c); }
inline void close_message(HCRYPTMSG m) { CryptMsgClose(m); }
template <typename T>
void local_free(T p) { LocalFree(reinterpret_cast<HLOCAL>(p)); }
template <typename T>
void global_free(T p) { GlobalFree(reinterpret_cast<HGLOBAL>(p)); }
inline void close_key(HKEY k) { RegCloseKey(k); }
inline void destroy_window(HWND w) { DestroyWindow(w); }
template <typename T>
void delete_object(T o) { DeleteObject(o); }
inline void delete_dc(HDC dc) { DeleteDC(dc); }
}  // namespace scoped_detail

// Sessions, connections and requests alike.
using InternetTraits = NullInvalidTraits<HINTERNET, scoped_detail::close_internet>;
using ScopedInternet = ScopedHandle<InternetTraits>;

using BCryptAlgorithmTraits = NullInvalidTraits<BCRYPT_ALG_HANDLE, scoped_detail::close_algorithm>;
using ScopedBCryptAlgorithm = ScopedHandle<BCryptAlgorithmTraits>;
using BCryptHashTraits = NullInvalidTraits<BCRYPT_HASH_HANDLE, scoped_detail::destroy_hash>;
using ScopedBCryptHash = ScopedHandle<BCryptHashTraits>;
using BCryptKeyTraits = NullInvalidTraits<BCRYPT_KEY_HANDLE, scoped_detail::destroy_crypt_key>;
using ScopedBCryptKey = ScopedHandle<BCryptKeyTraits>;

using CertContextTraits = NullInvalidTraits<PCCERT_CONTEXT, scoped_detail::free_certificate>;
using ScopedCertContext = ScopedHandle<CertContextTraits>;
using CertStoreTraits = NullInvalidTraits<HCERTSTORE, scoped_detail::close_store>;
using ScopedCertStore = ScopedHandle<CertStoreTraits>;
using CryptMessageTraits = NullInvalidTraits<HCRYPTMSG, scoped_detail::close_message>;
using ScopedCryptMessage = ScopedHandle<CryptMessageTraits>;
using CertChainTraits = NullInvalidTraits<PCCERT_CHAIN_CONTEXT, scoped_detail::free_chain>;
using ScopedCertChain = ScopedHandle<CertChainTraits>;

// Buffers the system allocated for the caller (FORMAT_MESSAGE_ALLOCATE_BUFFER, security
// descriptors, CommandLineToArgvW): T is the pointer type the API hands out.
template <typename T>
using LocalMemoryTraits = NullInvalidTraits<T, scoped_detail::local_free<T>>;
template <typename T>
using ScopedLocal = ScopedHandle<LocalMemoryTraits<T>>;
// The same for the few that use GlobalFree (WinHttpGetDefaultProxyConfiguration's strings).
template <typename T>
using GlobalMemoryTraits = NullInvalidTraits<T, scoped_detail::global_free<T>>;
template <typename T>
using ScopedGlobal = ScopedHandle<GlobalMemoryTraits<T>>;

// Keys opened or created by the program. The predefined roots (HKEY_LOCAL_MACHINE ...) are
// never put in one.
using RegistryKeyTraits = NullInvalidTraits<HKEY, scoped_detail::close_key>;
using ScopedRegistryKey = ScopedHandle<RegistryKeyTraits>;

// A window the program created. DestroyWindow works only on the thread that created the
// window, so the owner lives and dies on that thread.
using WindowTraits = NullInvalidTraits<HWND, scoped_detail::destroy_window>;
using ScopedWindow = ScopedHandle<WindowTraits>;

// Fonts, brushes, pens and bitmaps the program created. An object still selected into a DC
// cannot be deleted: select the old one back before the owner goes.
template <typename T>
using GdiObjectTraits = NullInvalidTraits<T, scoped_detail::delete_object<T>>;
using ScopedFont = ScopedHandle<GdiObjectTraits<HFONT>>;
using ScopedBrush = ScopedHandle<GdiObjectTraits<HBRUSH>>;
using ScopedPen = ScopedHandle<GdiObjectTraits<HPEN>>;
using ScopedBitmap = ScopedHandle<GdiObjectTraits<HBITMAP>>;

// A window's device context from GetDC/GetWindowDC: ReleaseDC needs the window back, so the
// handle is the pair.
struct WindowDc {
  HWND window = nullptr;
  HDC dc = nullptr;
};
struct WindowDcTraits {
  using Handle = WindowDc;
  static Handle invalid() { return {}; }
  static bool is_valid(const Handle& h) { return h.dc != nullptr; }
  static void close(const Handle& h) { ReleaseDC(h.window, h.dc); }
};
using ScopedWindowDc = ScopedHandle<WindowDcTraits>;
// The client-area DC of `window` (null: the screen); check valid() before drawing.
inline ScopedWindowDc get_window_dc(HWND window) { return ScopedWindowDc(WindowDc{window, GetDC(window)}); }

// A DC of the program's own from CreateCompatibleDC: DeleteDC, not ReleaseDC.
using MemoryDcTraits = NullInvalidTraits<HDC, scoped_detail::delete_dc>;
using ScopedMemoryDc = ScopedHandle<MemoryDcTraits>;

}  // namespace varo::win
