#include "wmifacts/wsman/kerberos.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/netaddr.h"

namespace wsman {

using common::Error;
using common::Result;

namespace {

gss_OID_desc kSpnego = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

std::string upper(std::string_view s) {
  std::string u(s);
  std::transform(u.begin(), u.end(), u.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  return u;
}

// The principal's realm, or the system's default realm for a name without one.
std::string realmOf(const std::string& principal) {
  size_t at = principal.rfind('@');
  if (at != std::string::npos) return principal.substr(at + 1);
  krb5_context k = nullptr;
  std::string realm = "(default)";
  if (krb5_init_context(&k) != 0) return realm;
  char* r = nullptr;
  if (krb5_get_default_realm(k, &r) == 0) {
    realm = r;
    krb5_free_default_realm(k, r);
  }
  krb5_free_context(k);
  return realm;
}

// The library's text for a status, the mechanism's (minor) part first.
std::string statusText(OM_uint32 major, OM_uint32 minor) {
  std::string text;
  auto add = [&](OM_uint32 code, int type) {
    OM_uint32 ctx = 0, m = 0;
    do {
      gss_buffer_desc b = GSS_C_EMPTY_BUFFER;
      if (gss_display_status(&m, code, type, GSS_C_NO_OID, &ctx, &b) != GSS_S_COMPLETE) break;
      if (!text.empty()) text += "; ";
      text.append(static_cast<const char*>(b.value), b.length);
      gss_release_buffer(&m, &b);
    } while (ctx != 0);
  };
  if (minor != 0) add(minor, GSS_C_MECH_CODE);
  if (text.empty()) add(major, GSS_C_GSS_CODE);
  return text;
}

// What a failed step means for the fallback: whether the KDC judged the account.
struct Failure {
  Error error;
  bool mayFallBack;
};

Failure classify(OM_uint32 major, OM_uint32 minor, const std::string& principal) {
  std::string realm = realmOf(principal);
  std::string p = principal;
  auto judged = [&](std::string text) { return Failure{Error::msg("Kerberos: " + text), false}; };
  auto untried = [&](std::string text) { return Failure{Error::msg("Kerberos: " + text), true}; };
  switch (static_cast<krb5_error_code>(minor)) {
    case KRB5_KDC_UNREACH:
    case KRB5_REALM_CANT_RESOLVE: return untried("no KDC of realm " + realm + " answered");
    case KRB5_REALM_UNKNOWN:
    case KRB5_CONFIG_NODEFREALM:
    case KRB5_CONFIG_CANTOPEN: return untried("no realm or KDC known for " + p);
    case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
      return judged("the KDC of realm " + realm + " knows no account " + p + " (unknown principal)");
    case KRB5KDC_ERR_PREAUTH_FAILED:
    case KRB5KRB_AP_ERR_BAD_INTEGRITY: return judged("pre-authentication failed for " + p + " (a wrong password)");
    case KRB5KDC_ERR_CLIENT_REVOKED: return judged("the account " + p + " is locked or disabled");
    case KRB5KDC_ERR_KEY_EXP: return judged("the password of " + p + " has expired");
    case KRB5KRB_AP_ERR_SKEW:
      return judged("clock skew too great between this host and the KDC of realm " + realm +
                    " or the host (set the time in sync)");
    case KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN:
      return judged("the KDC of realm " + realm + " knows no service principal for the host (unknown SPN)");
    default: return judged(statusText(major, minor));
  }
}

gss_buffer_desc buffer(ByteView b) { return gss_buffer_desc{b.size(), const_cast<uint8_t*>(b.data())}; }

Bytes take(gss_buffer_desc& b) {
  Bytes out(static_cast<const uint8_t*>(b.value), static_cast<const uint8_t*>(b.value) + b.length);
  OM_uint32 m = 0;
  gss_release_buffer(&m, &b);
  return out;
}

// A run's credentials and the context of one authentication. The credentials come from the
// password at the first authentication; later ones (a reopened connection) reuse them.
struct Credentials {
  std::mutex mu;
  std::string principal;
  std::string password;
  std::string host;
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;  // SPNEGO's
  std::string cache;                         // the memory cache SPNEGO's credentials come from

  ~Credentials() {
    OM_uint32 m = 0;
    if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&m, &cred);
    wipe(password);
    krb5_context k = nullptr;
    krb5_ccache cc = nullptr;
    if (cache.empty() || krb5_init_context(&k) != 0) return;
    if (krb5_cc_resolve(k, cache.c_str(), &cc) == 0) krb5_cc_destroy(k, cc);
    krb5_free_context(k);
  }
};

// A memory credential cache of its own for a run's tickets, by its full name.
std::optional<std::string> newMemoryCache() {
  krb5_context k = nullptr;
  if (krb5_init_context(&k) != 0) return std::nullopt;
  krb5_ccache cc = nullptr;
  char* name = nullptr;
  std::optional<std::string> full;
  if (krb5_cc_new_unique(k, "MEMORY", nullptr, &cc) == 0) {
    if (krb5_cc_get_full_name(k, cc, &name) == 0) {
      full = name;
      krb5_free_string(k, name);
    }
    krb5_cc_close(k, cc);
  }
  krb5_free_context(k);
  return full;
}

// The first step of a context: the credentials (the AS exchange) and the ticket for the host
// (the TGS exchange), the token of both.
struct FirstStep {
  std::shared_ptr<Credentials> creds;
  std::optional<Bytes> binding;
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  gss_name_t target = GSS_C_NO_NAME;
  std::optional<Failure> failure;
  Bytes token;
  bool done = false;
  std::mutex mu;
  std::condition_variable cv;

  ~FirstStep() {
    OM_uint32 m = 0;
    if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&m, &ctx, GSS_C_NO_BUFFER);
    if (target != GSS_C_NO_NAME) gss_release_name(&m, &target);
  }

  void run() {
    std::lock_guard<std::mutex> credLock(creds->mu);
    OM_uint32 minor = 0, major = 0;
    // Whatever the library caches goes to memory, never to a file.
    gss_krb5_ccache_name(&minor, "MEMORY:wmifacts", nullptr);
    if (creds->cred == GSS_C_NO_CREDENTIAL) {
      if (auto f = acquire(); f) return fail(std::move(*f));
    }
    target = serviceName(&major, &minor);
    if (GSS_ERROR(major)) return fail(classify(major, minor, creds->principal));
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 flags = GSS_C_MUTUAL_FLAG | GSS_C_INTEG_FLAG | GSS_C_CONF_FLAG | GSS_C_SEQUENCE_FLAG;
    major = gss_init_sec_context(&minor, creds->cred, &ctx, target, &kSpnego, flags, 0, bindings(), GSS_C_NO_BUFFER,
                                 nullptr, &out, nullptr, nullptr);
    if (GSS_ERROR(major)) return fail(classify(major, minor, creds->principal));
    token = take(out);
    finish();
  }

  // What the KDC says about the account and the host's service, asked first through the Kerberos
  // mechanism (whose status codes are the library's own: SPNEGO reports any failure of its
  // mechanism as having none to negotiate). The tickets it got then go into a memory cache of the
  // run's, from which SPNEGO's credentials come without asking the KDC again, offering Kerberos
  // alone.
  std::optional<Failure> acquire() {
    OM_uint32 minor = 0, m = 0;
    gss_buffer_desc nameText = buffer(view(creds->principal));
    gss_name_t name = GSS_C_NO_NAME;
    OM_uint32 major = gss_import_name(&minor, &nameText, GSS_C_NT_USER_NAME, &name);
    if (GSS_ERROR(major)) return classify(major, minor, creds->principal);
    gss_buffer_desc pw = buffer(view(creds->password));
    gss_OID_set_desc krb5 = {1, const_cast<gss_OID>(gss_mech_krb5)};
    gss_cred_id_t k = GSS_C_NO_CREDENTIAL;
    major = gss_acquire_cred_with_password(&minor, name, &pw, GSS_C_INDEFINITE, &krb5, GSS_C_INITIATE, &k, nullptr,
                                           nullptr);
    std::optional<Failure> failure;
    if (GSS_ERROR(major)) failure = classify(major, minor, creds->principal);
    if (!failure) {
      // The library asks the KDC when the credentials are first used: now, and for the host.
      gss_ctx_id_t probe = GSS_C_NO_CONTEXT;
      gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
      gss_name_t target = serviceName(&major, &minor);
      if (!GSS_ERROR(major))
        major = gss_init_sec_context(&minor, k, &probe, target, const_cast<gss_OID>(gss_mech_krb5), 0, 0,
                                     GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &out, nullptr, nullptr);
      if (GSS_ERROR(major)) failure = classify(major, minor, creds->principal);
      gss_release_buffer(&m, &out);
      gss_release_name(&m, &target);
      if (probe != GSS_C_NO_CONTEXT) gss_delete_sec_context(&m, &probe, GSS_C_NO_BUFFER);
    }
    if (!failure) {
      auto cache = newMemoryCache();
      if (!cache) failure = Failure{Error::msg("Kerberos: cannot make a memory credential cache"), false};
      if (cache) creds->cache = *cache;
    }
    gss_key_value_element_desc element = {"ccache", creds->cache.c_str()};
    gss_key_value_set_desc store = {1, &element};
    if (!failure) {
      major = gss_store_cred_into(&minor, k, GSS_C_INITIATE, const_cast<gss_OID>(gss_mech_krb5), 1, 0, &store,
                                  nullptr, nullptr);
      if (GSS_ERROR(major)) failure = classify(major, minor, creds->principal);
    }
    gss_release_cred(&m, &k);
    if (!failure) {
      gss_OID_set_desc spnego = {1, &kSpnego};
      major = gss_acquire_cred_from(&minor, name, GSS_C_INDEFINITE, &spnego, GSS_C_INITIATE, &store, &creds->cred,
                                    nullptr, nullptr);
      if (GSS_ERROR(major)) failure = classify(major, minor, creds->principal);
    }
    if (!failure) {
      // SPNEGO offers the Kerberos mechanism alone (never another registered one, such as NTLM's).
      major = gss_set_neg_mechs(&minor, creds->cred, &krb5);
      if (GSS_ERROR(major)) {
        gss_release_cred(&m, &creds->cred);
        failure = classify(major, minor, creds->principal);
      }
    }
    gss_release_name(&m, &name);
    wipe(creds->password);
    return failure;
  }

  gss_name_t serviceName(OM_uint32* major, OM_uint32* minor) {
    std::string service = "HTTP@" + creds->host;
    gss_buffer_desc serviceText = buffer(view(service));
    gss_name_t target = GSS_C_NO_NAME;
    *major = gss_import_name(minor, &serviceText, GSS_C_NT_HOSTBASED_SERVICE, &target);
    return target;
  }

  // The TLS channel binding, the same for every step of the context.
  gss_channel_bindings_t bindings() {
    if (!binding) return GSS_C_NO_CHANNEL_BINDINGS;
    app = "tls-server-end-point:" + std::string(binding->begin(), binding->end());
    cb = gss_channel_bindings_struct{};
    cb.application_data = buffer(view(app));
    return &cb;
  }
  std::string app;
  gss_channel_bindings_struct cb{};

  void fail(Failure f) {
    failure = std::move(f);
    finish();
  }
  void finish() {
    std::lock_guard<std::mutex> l(mu);
    done = true;
    cv.notify_all();
  }
};

class KerberosProtection : public Protection {
 public:
  explicit KerberosProtection(std::shared_ptr<FirstStep> step) : step_(std::move(step)) {}

  Result<Bytes> seal(std::span<uint8_t> data) override {
    gss_iov_buffer_desc iov[3];
    iov[0].type = GSS_IOV_BUFFER_TYPE_HEADER | GSS_IOV_BUFFER_FLAG_ALLOCATE;
    iov[0].buffer = GSS_C_EMPTY_BUFFER;
    iov[1].type = GSS_IOV_BUFFER_TYPE_DATA;
    iov[1].buffer = gss_buffer_desc{data.size(), data.data()};
    iov[2].type = GSS_IOV_BUFFER_TYPE_PADDING | GSS_IOV_BUFFER_FLAG_ALLOCATE;
    iov[2].buffer = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0, m = 0;
    int conf = 0;
    OM_uint32 major = gss_wrap_iov(&minor, step_->ctx, 1, GSS_C_QOP_DEFAULT, &conf, iov, 3);
    Bytes header = GSS_ERROR(major) ? Bytes{} : take(iov[0].buffer);
    size_t padding = iov[2].buffer.length;
    gss_release_iov_buffer(&m, iov, 3);
    if (GSS_ERROR(major)) return Error::msg("Kerberos: cannot seal: " + statusText(major, minor));
    if (!conf) return Error::msg("Kerberos: the session does not encrypt");
    // The session keys of today's enctypes (AES) need no padding; an old one's would.
    if (padding != 0) return Error::msg("Kerberos: the session's encryption type needs padding");
    return header;
  }

  common::Status unseal(std::span<uint8_t> data, ByteView signature) override {
    Bytes header(signature.begin(), signature.end());
    gss_iov_buffer_desc iov[2];
    iov[0].type = GSS_IOV_BUFFER_TYPE_HEADER;
    iov[0].buffer = gss_buffer_desc{header.size(), header.data()};
    iov[1].type = GSS_IOV_BUFFER_TYPE_DATA;
    iov[1].buffer = gss_buffer_desc{data.size(), data.data()};
    OM_uint32 minor = 0;
    int conf = 0;
    OM_uint32 major = gss_unwrap_iov(&minor, step_->ctx, &conf, nullptr, iov, 2);
    if (GSS_ERROR(major)) return Error::msg("Kerberos: the reply does not unwrap: " + statusText(major, minor));
    if (!conf) return Error::msg("Kerberos: the reply was not encrypted");
    if (iov[1].buffer.length != data.size()) return Error::msg("Kerberos: the reply does not unwrap in place");
    return common::okStatus();
  }

 private:
  std::shared_ptr<FirstStep> step_;
};

class KerberosAuthenticator : public Authenticator {
 public:
  KerberosAuthenticator(std::shared_ptr<Credentials> creds, const KerberosOptions& o)
      : creds_(std::move(creds)), bound_(o.kdcBound), deadline_(o.deadline) {}

  bool bindsFirstToken() const override { return true; }

  Result<Bytes> start(const std::optional<Bytes>& channelBinding) override {
    step_ = std::make_shared<FirstStep>();
    step_->creds = creds_;
    step_->binding = channelBinding;
    // The library's own retries may outlast the bound: the step runs apart and is given up at it
    // (the thread ends when the library does; it holds what it uses).
    auto until = std::min(deadline_, std::chrono::steady_clock::now() + bound_);
    std::thread([s = step_] { s->run(); }).detach();
    std::unique_lock<std::mutex> l(step_->mu);
    if (!step_->cv.wait_until(l, until, [&] { return step_->done; })) {
      fallBack_ = true;
      std::string realm = realmOf(creds_->principal);
      auto e = Error::msg("Kerberos: no KDC of realm " + realm + " answered");
      step_.reset();
      return e;
    }
    if (step_->failure) {
      fallBack_ = step_->failure->mayFallBack;
      return step_->failure->error;
    }
    return step_->token;
  }

  Result<Bytes> answer(ByteView challenge, const std::optional<Bytes>&) override {
    // A continuation with SPNEGO's Kerberos alone is the host's refusal or an error token.
    auto st = step(challenge);
    if (!st) return st.error();
    return Error::msg("Kerberos: the host asked for another round");
  }

  common::Status accepted(ByteView token) override {
    if (token.empty())
      return Error::msg("Kerberos: the host did not authenticate itself (no mutual authentication)");
    return step(token);
  }

  Error refused() override {
    fallBack_ = true;
    return Error::msg("Kerberos: the host refused the ticket or speaks no Kerberos");
  }

  Result<std::unique_ptr<Protection>> protection() override {
    if (!complete_) return Error::msg("Kerberos: the authentication is not complete");
    return std::unique_ptr<Protection>(std::make_unique<KerberosProtection>(step_));
  }

  bool mayFallBack() const override { return fallBack_; }

 private:
  common::Status step(ByteView token) {
    if (!step_) return Error::msg("Kerberos: no authentication in progress");
    gss_buffer_desc in = buffer(token);
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0, flags = 0;
    OM_uint32 major = gss_init_sec_context(&minor, creds_->cred, &step_->ctx, step_->target, &kSpnego, 0, 0,
                                           step_->bindings(), &in, nullptr, &out, &flags, nullptr);
    OM_uint32 m = 0;
    gss_release_buffer(&m, &out);
    if (GSS_ERROR(major)) return classify(major, minor, creds_->principal).error;
    if (major != GSS_S_COMPLETE) return Error::msg("Kerberos: the authentication is not complete");
    if (!(flags & GSS_C_MUTUAL_FLAG)) return Error::msg("Kerberos: the host did not authenticate itself");
    if (!(flags & GSS_C_CONF_FLAG)) return Error::msg("Kerberos: the session offers no encryption");
    complete_ = true;
    return common::okStatus();
  }

  std::shared_ptr<Credentials> creds_;
  std::shared_ptr<FirstStep> step_;
  std::chrono::milliseconds bound_;
  std::chrono::steady_clock::time_point deadline_;
  bool fallBack_ = false;
  bool complete_ = false;
};

// An authenticator whose every attempt fails before anything is sent, for what Kerberos cannot reach.
class Unreachable : public Authenticator {
 public:
  explicit Unreachable(std::string why) : why_(std::move(why)) {}
  Result<Bytes> start(const std::optional<Bytes>&) override { return Error::msg(why_); }
  Result<Bytes> answer(ByteView, const std::optional<Bytes>&) override { return Error::msg(why_); }
  Result<std::unique_ptr<Protection>> protection() override { return Error::msg(why_); }
  bool mayFallBack() const override { return true; }

 private:
  std::string why_;
};

}  // namespace

std::optional<std::string> kerberosPrincipal(std::string_view account) {
  if (size_t at = account.rfind('@'); at != std::string_view::npos)
    return std::string(account.substr(0, at)) + "@" + upper(account.substr(at + 1));
  size_t slash = account.find('\\');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view domain = account.substr(0, slash), user = account.substr(slash + 1);
  if (domain.find('.') != std::string_view::npos) return std::string(user) + "@" + upper(domain);
  return std::string(user);
}

std::function<std::unique_ptr<Authenticator>()> kerberosAuthenticators(KerberosOptions opts) {
  auto principal = kerberosPrincipal(opts.account);
  std::string why;
  if (!principal) why = "Kerberos: " + opts.account + " is a local account of the host";
  else if (common::net::parseIp(opts.host)) why = "Kerberos: the host is given by its address, not its name";
  if (!why.empty()) {
    wipe(opts.password);
    return [why] { return std::unique_ptr<Authenticator>(std::make_unique<Unreachable>(why)); };
  }
  auto creds = std::make_shared<Credentials>();
  creds->principal = *principal;
  creds->password = std::move(opts.password);
  creds->host = opts.host;
  wipe(opts.password);
  return [creds, opts] {
    return std::unique_ptr<Authenticator>(std::make_unique<KerberosAuthenticator>(creds, opts));
  };
}

}  // namespace wsman
