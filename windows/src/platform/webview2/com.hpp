#pragma once

// The little COM the WebView2 unit needs, without WRL (mingw-w64's lacks Callback and Make, and its
// ComPtr::As needs __uuidof declarations the SDK gives only to MSVC): an owning reference, a
// QueryInterface by the SDK's IID_ constants, and completion handlers made from lambdas.

#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

namespace quillet::com {

// An owned reference: released when it goes.
template <typename T>
class Ref {
 public:
  Ref() = default;
  // Adds a reference of its own to `raw`.
  explicit Ref(T* raw) : raw_(raw) {
    if (raw_ != nullptr) raw_->AddRef();
  }
  Ref(const Ref& other) : Ref(other.raw_) {}
  Ref(Ref&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(raw_, other.raw_);
    return *this;
  }
  ~Ref() { reset(); }

  // Takes over a reference the caller owns (a new object's first one).
  static Ref adopt(T* raw) {
    Ref ref;
    ref.raw_ = raw;
    return ref;
  }

  void reset() {
    if (raw_ != nullptr) std::exchange(raw_, nullptr)->Release();
  }
  // For an out parameter: whatever was held is released first.
  T** put() {
    reset();
    return &raw_;
  }
  T* get() const { return raw_; }
  T* operator->() const { return raw_; }
  explicit operator bool() const { return raw_ != nullptr; }

 private:
  T* raw_ = nullptr;
};

// The object's `To` interface, or nothing when it has none.
template <typename To, typename From>
Ref<To> query(From* from, REFIID iid) {
  To* found = nullptr;
  if (from == nullptr || FAILED(from->QueryInterface(iid, reinterpret_cast<void**>(&found)))) return {};
  return Ref<To>::adopt(found);
}

// A WebView2 handler interface (IUnknown plus one Invoke) around a function of Invoke's arguments.
template <typename Interface, typename Method = decltype(&Interface::Invoke)>
class Handler;

template <typename Interface, typename... Args>
class Handler<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final : public Interface {
 public:
  Handler(REFIID iid, std::function<HRESULT(Args...)> invoke) : iid_(iid), invoke_(std::move(invoke)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, iid_)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<Interface*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  // No exception may unwind into the runtime's own frames: it is answered as the runtime understands.
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return invoke_(args...);
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

 private:
  ~Handler() = default;  // only Release ends it

  IID iid_;
  std::atomic<ULONG> references_{1};
  std::function<HRESULT(Args...)> invoke_;
};

// handler<ICoreWebView2…Handler>(IID_ICoreWebView2…Handler, [](…) { …; return S_OK; })
template <typename Interface, typename Function>
Ref<Interface> handler(REFIID iid, Function&& invoke) {
  return Ref<Interface>::adopt(new Handler<Interface>(iid, std::forward<Function>(invoke)));
}

}  // namespace quillet::com
