/*
 * Builds the options object WebView2 reads when its environment is created, carrying one custom
 * scheme registration. Both objects are hand-written COM classes that share a base for reference
 * counting and interface lookup, while each supplies its own mapping from IID to base pointer. The
 * registration is made first and its only reference moves into the options, so it lives as long as
 * they hold it. WebView2 then reads values back through the getters, which return copies the
 * caller must free or interface pointers with a reference of their own.
 */
#include "platform/webview2/environment_options.hpp"

#include <atomic>
#include <cstring>
#include <vector>

namespace quillet {

namespace {

// The caller frees what a WebView2 getter returns with CoTaskMemFree.
HRESULT copyOut(const std::wstring& text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  // One extra character makes room for the terminator, which c_str() supplies to the copy: "abc"
  // takes (3 + 1) * 2 = 8 bytes, and an empty text still yields a valid 2-byte string.
  std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (*out == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*out, text.c_str(), bytes);
  return S_OK;
}

// IUnknown for an object of one or more interfaces; `find` maps an IID to the matching base.
template <typename Self>
class Counted {
 protected:
  // `find` must return a pointer already cast to the interface asked for, because passing through
  // void* loses the type and no later cast adjusts it. A reference is added only on a match; on a
  // miss `*out` has already become null.
  HRESULT lookUp(Self* self, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = self->find(iid);
    if (*out == nullptr) return E_NOINTERFACE;
    ++references_;
    return S_OK;
  }
  ULONG add() { return ++references_; }
  // Deletes through `self` because this base has no virtual destructor and is not the whole
  // object. The count is copied to `left` first, since `references_` is gone after the delete.
  ULONG drop(Self* self) {
    ULONG left = --references_;
    if (left == 0) delete self;
    return left;
  }

 private:
  // Starts at one for the reference that `new` hands out. Whoever creates the object must adopt
  // that reference, not add another.
  std::atomic<ULONG> references_{1};
};

class SchemeRegistration final : public ICoreWebView2CustomSchemeRegistration, Counted<SchemeRegistration> {
 public:
  SchemeRegistration(std::wstring scheme, std::wstring origin)
      : scheme_(std::move(scheme)), origins_{std::move(origin)} {}

  void* find(REFIID iid) {
    bool known = IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICoreWebView2CustomSchemeRegistration);
    return known ? static_cast<ICoreWebView2CustomSchemeRegistration*>(this) : nullptr;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return lookUp(this, iid, out); }
  ULONG STDMETHODCALLTYPE AddRef() override { return add(); }
  ULONG STDMETHODCALLTYPE Release() override { return drop(this); }

  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* out) override { return copyOut(scheme_, out); }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* out) override { return give(secure_, out); }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL value) override { return keep(secure_, value); }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* out) override { return give(authority_, out); }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL value) override { return keep(authority_, value); }

  // Returns an array and strings that are separate CoTaskMem blocks, so the caller frees each
  // string and then the array. `*count` doubles as the write index and rises only after a copy
  // succeeds: with one origin, slot 0 is filled and the count goes from 0 to 1.
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    if (count == nullptr || origins == nullptr) return E_POINTER;
    *count = 0;
    *origins = static_cast<LPWSTR*>(CoTaskMemAlloc(origins_.size() * sizeof(LPWSTR)));
    if (*origins == nullptr) return E_OUTOFMEMORY;
    for (const auto& origin : origins_) {
      HRESULT copied = copyOut(origin, &(*origins)[*count]);
      if (FAILED(copied)) return copied;
      ++*count;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32 count, LPCWSTR* origins) override {
    if (count > 0 && origins == nullptr) return E_POINTER;
    // Copies every string, so the caller's array need not outlive the call. A count of zero clears
    // the list, even with a null array.
    origins_.assign(origins, origins + count);
    return S_OK;
  }

 private:
  // `drop` deletes the object from inside Counted, which needs access to the private destructor.
  // Keeping that private stops others from deleting past the reference count.
  friend class Counted<SchemeRegistration>;
  ~SchemeRegistration() = default;
  static HRESULT give(BOOL value, BOOL* out) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
  }
  static HRESULT keep(BOOL& field, BOOL value) {
    field = value;
    return S_OK;
  }

  std::wstring scheme_;
  std::vector<std::wstring> origins_;
  // Secure: the page must be a secure context (crypto.randomUUID, https fetches without mixed-content
  // blocking). Authority: "quillet://localhost/x" has the host "localhost", so the origin is that pair.
  BOOL secure_ = TRUE;
  BOOL authority_ = TRUE;
};

class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions,
                                 public ICoreWebView2EnvironmentOptions4,
                                 Counted<EnvironmentOptions> {
 public:
  explicit EnvironmentOptions(com::Ref<ICoreWebView2CustomSchemeRegistration> scheme) : scheme_(std::move(scheme)) {}

  // Both interface bases contain an IUnknown, at different addresses. COM identifies an object by
  // its IUnknown pointer, so that request must give the same base every time, here the first one.
  // Options4 needs its own cast because its pointer differs.
  void* find(REFIID iid) {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICoreWebView2EnvironmentOptions)) {
      return static_cast<ICoreWebView2EnvironmentOptions*>(this);
    }
    if (IsEqualIID(iid, IID_ICoreWebView2EnvironmentOptions4)) return static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    return nullptr;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return lookUp(this, iid, out); }
  ULONG STDMETHODCALLTYPE AddRef() override { return add(); }
  ULONG STDMETHODCALLTYPE Release() override { return drop(this); }

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* out) override { return copyOut(arguments_, out); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override { return keep(arguments_, value); }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* out) override { return copyOut(language_, out); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return keep(language_, value); }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* out) override { return copyOut(version_, out); }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override { return keep(version_, value); }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* out) override {
    if (out == nullptr) return E_POINTER;
    *out = singleSignOn_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL value) override {
    singleSignOn_ = value;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                         ICoreWebView2CustomSchemeRegistration*** out) override {
    if (count == nullptr || out == nullptr) return E_POINTER;
    *out = static_cast<ICoreWebView2CustomSchemeRegistration**>(CoTaskMemAlloc(sizeof(void*)));
    if (*out == nullptr) return E_OUTOFMEMORY;
    // The array's pointer carries a reference of its own for the caller to release; without this
    // AddRef that release would take away the one `scheme_` holds.
    scheme_->AddRef();
    (*out)[0] = scheme_.get();
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32 count,
                                                         ICoreWebView2CustomSchemeRegistration** schemes) override {
    if (count != 1 || schemes == nullptr) return E_INVALIDARG;  // this program has exactly one
    // The explicit constructor adds our own reference to the caller's pointer, and the assignment
    // then releases the registration held before.
    scheme_ = com::Ref<ICoreWebView2CustomSchemeRegistration>(schemes[0]);
    return S_OK;
  }

 private:
  friend class Counted<EnvironmentOptions>;
  ~EnvironmentOptions() = default;
  // Null clears the field to empty text, since a std::wstring cannot be built from a null pointer.
  static HRESULT keep(std::wstring& field, LPCWSTR value) {
    field = value != nullptr ? value : L"";
    return S_OK;
  }

  com::Ref<ICoreWebView2CustomSchemeRegistration> scheme_;
  std::wstring arguments_;
  std::wstring language_;
  // Without it the loader would accept any runtime, even one older than the interfaces used here.
  std::wstring version_ = L"" QUILLET_WEBVIEW2_TARGET_VERSION;
  BOOL singleSignOn_ = FALSE;
};

}  // namespace

com::Ref<ICoreWebView2EnvironmentOptions> environmentOptions(const std::wstring& scheme, const std::wstring& allowedOrigin) {
  // `adopt` takes the count of one that the new object starts with. The plain Ref constructor
  // would raise it to two, and the object would never be freed.
  auto registration = com::Ref<ICoreWebView2CustomSchemeRegistration>::adopt(new SchemeRegistration(scheme, allowedOrigin));
  return com::Ref<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions(std::move(registration)));
}

}  // namespace quillet
