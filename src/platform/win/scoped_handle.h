// One move-only owner for every kind of Win32 handle, with a traits class per kind. Closing
// keeps the thread's last error intact so a failure can still be read after cleanup. This header
// holds the owner and the kernel's own kinds; each other API family has its header beside it
// (scoped_crypto.h, scoped_internet.h, scoped_gdi.h), so a file includes only the APIs it uses.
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
#include <objbase.h>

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
template <typename T>
void local_free(T p) { LocalFree(reinterpret_cast<HLOCAL>(p)); }
template <typename T>
void global_free(T p) { GlobalFree(reinterpret_cast<HGLOBAL>(p)); }
inline void close_key(HKEY k) { RegCloseKey(k); }
template <typename T>
void co_task_free(T p) { CoTaskMemFree(p); }
}  // namespace scoped_detail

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

// What COM and the shell hand out with CoTaskMemAlloc (SHGetKnownFolderPath's path).
template <typename T>
using ScopedCoTaskMemory = ScopedHandle<NullInvalidTraits<T, scoped_detail::co_task_free<T>>>;

// Keys opened or created by the program. The predefined roots (HKEY_LOCAL_MACHINE ...) are
// never put in one.
using RegistryKeyTraits = NullInvalidTraits<HKEY, scoped_detail::close_key>;
using ScopedRegistryKey = ScopedHandle<RegistryKeyTraits>;

}  // namespace varo::win
