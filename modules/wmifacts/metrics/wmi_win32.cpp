// WMI through COM automation: the scripting locator and its IDispatch methods. Each query is a
// whole connection of its own on the calling thread, under one process-wide lock.
#include <windows.h>
#include <oleauto.h>
#include <objbase.h>

#include <cstdio>
#include <mutex>

#include "common/wintext.h"
#include "wmifacts/metrics/wmi.h"
#include "wmifacts/metrics/wsaddress.h"

namespace wmifacts {
namespace {

using common::Error;
using common::Result;
using common::Status;

using common::narrow;
using common::widen;

std::string narrow(BSTR b) { return b ? narrow(std::wstring_view(b, SysStringLen(b))) : std::string(); }

// The system's wording for an HRESULT, without its trailing line break.
std::string hresultText(HRESULT hr) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = narrow(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "COM error 0x%08X", static_cast<unsigned>(hr));
    text = hex;
  }
  return text;
}

Error comError(HRESULT hr, EXCEPINFO* ex = nullptr) {
  std::string text = hresultText(hr);
  if (ex) {
    if (ex->pfnDeferredFillIn) ex->pfnDeferredFillIn(ex);
    std::string desc = narrow(ex->bstrDescription);
    if (!desc.empty()) text += " (" + desc + ")";
    SysFreeString(ex->bstrSource);
    SysFreeString(ex->bstrDescription);
    SysFreeString(ex->bstrHelpFile);
  }
  return Error::msg(text);
}

// Owns one interface pointer.
template <class I>
class Ref {
 public:
  Ref() = default;
  explicit Ref(I* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p_) p_->Release();
  }
  I* get() const { return p_; }
  I** out() { return &p_; }
  I* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  I* p_ = nullptr;
};

// Owns one VARIANT.
struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  ~Var() { VariantClear(&v); }
};

// Invokes a method or reads a property by name. DISP_E_UNKNOWNNAME comes back as nullopt when
// allowMissing is set (a row without that property).
Result<std::optional<std::unique_ptr<Var>>> invoke(IDispatch* d, std::string_view name, WORD flags,
                                                   const std::vector<std::string>& args,
                                                   bool allowMissing = false) {
  std::wstring wname = widen(name);
  LPOLESTR names[] = {wname.data()};
  DISPID id = 0;
  HRESULT hr = d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (hr == DISP_E_UNKNOWNNAME && allowMissing) return std::optional<std::unique_ptr<Var>>{};
  if (FAILED(hr)) return comError(hr);

  // Positional arguments go in reverse order.
  std::vector<VARIANT> params(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    VARIANT& p = params[args.size() - 1 - i];
    VariantInit(&p);
    p.vt = VT_BSTR;
    std::wstring w = widen(args[i]);
    p.bstrVal = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  }
  DISPPARAMS dp{params.empty() ? nullptr : params.data(), nullptr, static_cast<UINT>(params.size()), 0};
  auto result = std::make_unique<Var>();
  EXCEPINFO ex{};
  UINT argErr = 0;
  hr = d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &dp, &result->v, &ex, &argErr);
  for (auto& p : params) VariantClear(&p);
  if (FAILED(hr)) return comError(hr, hr == DISP_E_EXCEPTION ? &ex : nullptr);
  return std::optional<std::unique_ptr<Var>>(std::move(result));
}

Result<std::unique_ptr<Var>> call(IDispatch* d, std::string_view name, WORD flags,
                                  const std::vector<std::string>& args = {}) {
  auto r = invoke(d, name, flags, args);
  if (!r) return r.error();
  return std::move(**r);
}

Result<IDispatch*> dispatchOf(const VARIANT& v, std::string_view what) {
  if (v.vt != VT_DISPATCH || !v.pdispVal) return Error::msg(std::string(what) + " returned no object");
  v.pdispVal->AddRef();
  return v.pdispVal;
}

WmiValue arrayValue(const VARIANT& v) {
  SAFEARRAY* sa = (v.vt & VT_BYREF) ? *v.pparray : v.parray;
  VARTYPE elem = v.vt & VT_TYPEMASK;
  if (!sa || SafeArrayGetDim(sa) != 1) return WmiOther{"array"};
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(sa, 1, &lo);
  SafeArrayGetUBound(sa, 1, &hi);
  std::vector<std::string> out;
  for (LONG i = lo; i <= hi; ++i) {
    if (elem == VT_BSTR) {
      BSTR b = nullptr;
      if (FAILED(SafeArrayGetElement(sa, &i, &b))) return WmiOther{"array"};
      out.push_back(narrow(b));
      SysFreeString(b);
    } else if (elem == VT_VARIANT) {
      Var e;
      if (FAILED(SafeArrayGetElement(sa, &i, &e.v))) return WmiOther{"array"};
      if (e.v.vt != VT_BSTR) return WmiOther{"array of non-texts"};
      out.push_back(narrow(e.v.bstrVal));
    } else {
      return WmiOther{"array of non-texts"};
    }
  }
  return out;
}

WmiValue valueOf(const VARIANT& v) {
  if (v.vt & VT_ARRAY) return arrayValue(v);
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL: return std::monostate{};
    case VT_BSTR: return narrow(v.bstrVal);
    case VT_BOOL: return v.boolVal != VARIANT_FALSE;
    case VT_I1: return WmiInt{v.cVal, 8};
    case VT_UI1: return WmiInt{v.bVal, 8};
    case VT_I2: return WmiInt{v.iVal, 16};
    case VT_UI2: return WmiInt{v.uiVal, 16};
    case VT_I4: return WmiInt{v.lVal, 32};
    case VT_INT: return WmiInt{v.intVal, 32};
    case VT_UI4: return WmiInt{static_cast<int64_t>(v.ulVal), 32};
    case VT_UINT: return WmiInt{static_cast<int64_t>(v.uintVal), 32};
    case VT_I8: return WmiInt{v.llVal, 64};
    case VT_UI8: return WmiInt{static_cast<int64_t>(v.ullVal), 64, true};
    case VT_R4:
    case VT_R8: return WmiOther{"float"};
    case VT_DISPATCH: return WmiOther{"object"};
    default: return WmiOther{"variant type " + std::to_string(v.vt)};
  }
}

class ComRow : public WmiRow {
 public:
  explicit ComRow(IDispatch* d) : d_(d) {}
  Result<std::optional<WmiValue>> property(std::string_view name) override {
    auto r = invoke(d_, name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, true);
    if (!r) return r.error();
    if (!*r) return std::optional<WmiValue>{};
    return std::optional<WmiValue>(valueOf((**r)->v));
  }

 private:
  IDispatch* d_;
};

// Pairs CoInitializeEx with CoUninitialize on the same thread.
struct ComInit {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  bool ok() const { return hr == S_OK || hr == S_FALSE; }
  ~ComInit() {
    if (ok()) CoUninitialize();
  }
};

Status runQuery(const std::vector<std::string>& args, std::string_view wql, RowSink& sink) {
  ComInit com;
  if (!com.ok()) return comError(com.hr);

  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(L"WbemScripting.SWbemLocator", &clsid);
  if (FAILED(hr)) return comError(hr);
  Ref<IUnknown> unknown;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                        IID_IUnknown, reinterpret_cast<void**>(unknown.out()));
  if (FAILED(hr)) return comError(hr);
  if (!unknown) return Error::msg("can't create WbemScripting.SWbemLocator: no object");
  Ref<IDispatch> locator;
  hr = unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(locator.out()));
  if (FAILED(hr)) return comError(hr);

  auto svcVar = call(locator.get(), "ConnectServer", DISPATCH_METHOD, args);
  if (!svcVar) return svcVar.error();
  auto svcPtr = dispatchOf((*svcVar)->v, "ConnectServer");
  if (!svcPtr) return svcPtr.error();
  Ref<IDispatch> services(*svcPtr);

  auto setVar = call(services.get(), "ExecQuery", DISPATCH_METHOD, {std::string(wql)});
  if (!setVar) return setVar.error();
  auto setPtr = dispatchOf((*setVar)->v, "ExecQuery");
  if (!setPtr) return setPtr.error();
  Ref<IDispatch> set(*setPtr);

  auto count = call(set.get(), "Count", DISPATCH_PROPERTYGET);
  if (!count) return count.error();
  Var n;
  if (SUCCEEDED(VariantChangeType(&n.v, &(*count)->v, 0, VT_I4)) && n.v.lVal > 0)
    sink.reserve(static_cast<size_t>(n.v.lVal));

  auto enumVar = call(set.get(), "_NewEnum", DISPATCH_PROPERTYGET);
  if (!enumVar) return enumVar.error();
  Ref<IEnumVARIANT> rows;
  const VARIANT& ev = (*enumVar)->v;
  IUnknown* eu = ev.vt == VT_UNKNOWN ? ev.punkVal : ev.vt == VT_DISPATCH ? ev.pdispVal : nullptr;
  if (eu) eu->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(rows.out()));
  if (!rows) return Error::msg("can't get IEnumVARIANT, enum is nil");

  for (;;) {
    Var item;
    ULONG fetched = 0;
    hr = rows->Next(1, &item.v, &fetched);
    if (FAILED(hr)) return comError(hr);
    if (hr == S_FALSE || fetched == 0) break;
    auto rowPtr = dispatchOf(item.v, "a result row");
    if (!rowPtr) return rowPtr.error();
    Ref<IDispatch> rowObj(*rowPtr);
    ComRow row(rowObj.get());
    auto st = sink.add(row);
    if (!st) return st;
  }
  return common::okStatus();
}

class ComWmiClient : public WmiClient {
 public:
  Status query(const std::vector<std::string>& args, std::string_view wql, RowSink& sink) override {
    // COM takes plain hosts only; the other address forms are WS-Management's, not built here.
    if (!args.empty()) {
      auto ep = parseWsAddress(args[0]);
      // COM speaks Kerberos for domain accounts of its own accord; the choice is WS-Management's.
      if (ep && ep->auth == "kerberos")
        return Error::msg("Kerberos over WS-Management is not available in this build");
      if (ep && (!ep->plainHost || !ep->auth.empty()))
        return Error::msg("WS-Management is not available in this build");
    }
    // COM state belongs to the thread that made it: the whole query runs here, one at a time.
    std::lock_guard<std::mutex> lock(mu_);
    return runQuery(args, wql, sink);
  }

 private:
  std::mutex mu_;
};

}  // namespace

void setWinrmCa(std::string) {}

// COM's Kerberos keeps the system's own bounds.
void setKdcBound(std::chrono::milliseconds) {}

WmiClient& platformWmiClient() {
  static ComWmiClient client;
  return client;
}

}  // namespace wmifacts
