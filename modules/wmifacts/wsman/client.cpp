#include "wmifacts/wsman/client.h"

#include "wmifacts/wsman/envelope.h"
#include "wmifacts/wsman/framing.h"
#include "wmifacts/wsman/ntlm.h"

namespace wsman {

using common::Error;
using common::Result;

namespace {

constexpr size_t kMaxQueryReplies = 16u << 20;
constexpr size_t kMaxAuthReply = 64u << 10;

class NtlmAuthenticator : public Authenticator {
 public:
  NtlmAuthenticator(ntlm::Account a, const Bytes& key) {
    opts_.account = std::move(a);
    opts_.responseKeyNt = key;
  }
  ~NtlmAuthenticator() override { wipe(opts_.responseKeyNt); }

  Result<Bytes> start(const std::optional<Bytes>&) override {
    client_ = std::make_unique<ntlm::Client>(opts_);
    return client_->negotiate();
  }

  Result<Bytes> answer(ByteView challenge, const std::optional<Bytes>& channelBinding) override {
    // The binding goes into the AUTHENTICATE message, so the client is made again with it; the
    // NEGOTIATE message it covers stays the one sent.
    if (channelBinding) {
      auto hash = ntlm::channelBindingHash(*channelBinding);
      if (!hash) return hash.error();
      ntlm::ClientOptions o = opts_;
      o.channelBindings = *hash;
      auto c = std::make_unique<ntlm::Client>(o);
      wipe(o.responseKeyNt);
      c->negotiate();
      client_ = std::move(c);
    }
    return client_->authenticate(challenge);
  }

  Result<std::unique_ptr<Protection>> protection() override {
    auto s = ntlm::Session::make(client_->exportedSessionKey(), client_->flags(), ntlm::Session::Side::Client);
    if (!s) return s.error();
    return std::unique_ptr<Protection>(std::make_unique<ntlm::Session>(std::move(s).value()));
  }

 private:
  ntlm::ClientOptions opts_;
  std::unique_ptr<ntlm::Client> client_;
};

bool isRedirect(const HttpReply& r) { return r.status >= 300 && r.status < 400; }

HttpOptions httpOptions(const SessionOptions& o) {
  HttpOptions h;
  h.url = o.url;
  h.display = o.display;
  h.caFile = o.caFile;
  h.deadline = o.deadline;
  return h;
}

}  // namespace

Result<AuthenticatorFactory> ntlmAuthenticators(std::string_view user, std::string_view password) {
  ntlm::Account a = ntlm::parseAccount(user);
  auto key = ntlm::ntowfV2(password, a.user, a.domain);
  if (!key) return key.error();
  // The key stands for the password: one copy, for every (re)authentication of the session, wiped
  // with the last factory.
  struct Key {
    Bytes bytes;
    ~Key() { wipe(bytes); }
  };
  auto k = std::make_shared<Key>();
  k->bytes = std::move(*key);
  return AuthenticatorFactory(
      [a, k] { return std::unique_ptr<Authenticator>(std::make_unique<NtlmAuthenticator>(a, k->bytes)); });
}

common::Status Authenticator::accepted(ByteView) {
  return Error::msg("the host accepted an authentication that was not finished");
}

Error Authenticator::refused() { return Error::msg("the host offers no Negotiate authentication"); }

Session::Session(SessionOptions opts) : opts_(std::move(opts)), http_(httpOptions(opts_)) {}

Error Session::fail(std::string_view cause) const { return error(cause); }

Error Session::error(std::string_view cause) const {
  return Error::msg("WS-Management " + opts_.display + ": " + std::string(cause));
}

Result<std::string> Session::plaintext(const HttpReply& r) {
  if (r.status == 401) return error("access denied for " + opts_.user);
  if (r.status != 200 && r.status != 400 && r.status != 500) return statusError(r);
  if (opts_.https) return r.body;
  // Over HTTP every reply after authentication is sealed: anything else is refused, never read.
  if (!isEncryptedContentType(r.contentType)) return error("the reply is not encrypted");
  auto plain = decryptBody(*protection_, r.body);
  if (!plain) return error(plain.error().message());
  return plain;
}

Error Session::statusError(const HttpReply& r) const {
  std::string status = "HTTP status " + std::to_string(r.status);
  if (!isRedirect(r)) return error(status);
  std::string to = r.location.empty() ? "" : " to " + faultText(r.location);
  return error("the host redirects" + to + " (" + status + "); redirects are not followed");
}

Result<Session::Outgoing> Session::outgoing(const std::string& xml) {
  // Over HTTP every request after authentication is sealed.
  if (opts_.https) return Outgoing{xml, kSoapContentType};
  auto sealed = encryptBody(*protection_, xml);
  if (!sealed) return error(sealed.error().message());
  return Outgoing{std::move(*sealed), kEncryptedContentType};
}

Result<std::string> Session::authenticate(const std::string& xml, size_t maxReply) {
  while (true) {
    ++authentications_;
    auto auth = opts_.authenticators.at(way_)();
    auto r = authenticateWith(*auth, xml, maxReply);
    if (r) return r;
    protection_.reset();
    if (auth->mayFallBack() && way_ + 1 < opts_.authenticators.size()) {
      ++way_;
      continue;
    }
    sticky_ = r.error();
    return r.error();
  }
}

Result<std::string> Session::authenticateWith(Authenticator& auth, const std::string& xml, size_t maxReply) {
  std::optional<Bytes> binding;
  auto bind = [&]() -> common::Status {
    auto cert = http_.certificateHash();
    if (!cert) return error("no certificate to bind the authentication to");
    binding = *cert;
    return common::okStatus();
  };
  auto unasked = [&](const HttpReply& r) {
    if (isRedirect(r)) return statusError(r);
    return error("the host did not ask for authentication (HTTP status " + std::to_string(r.status) + ")");
  };
  if (opts_.https && auth.bindsFirstToken()) {
    // The first token covers the certificate: a request without authentication opens the connection.
    auto r0 = http_.post("", kSoapContentType, "", kMaxAuthReply);
    if (!r0) return r0.error();
    if (r0->status != 401) return unasked(*r0);
    if (auto st = bind(); !st) return st.error();
  }
  auto first = auth.start(binding);
  if (!first) return error(first.error().message());
  auto r1 = http_.post("Negotiate " + base64(*first), kSoapContentType, "", kMaxAuthReply);
  if (!r1) return r1.error();
  if (r1->status == 200) {
    // Done in one step (Kerberos): the host's token proves it is the service asked for.
    // No token at all is the authenticator's to judge (Kerberos: no mutual authentication).
    Bytes back;
    if (!r1->authenticate.empty()) {
      auto b = unbase64(r1->authenticate);
      if (!b) return error("the host's last authentication token is not base64");
      back = std::move(*b);
    }
    if (auto st = auth.accepted(back); !st) return error(st.error().message());
    auto p = auth.protection();
    if (!p) return error(p.error().message());
    protection_ = std::move(*p);
    return send(xml, maxReply, false);
  }
  if (r1->status != 401) return unasked(*r1);
  auto challenge = unbase64(r1->authenticate);
  if (!challenge || challenge->empty()) return error(auth.refused().message());
  if (opts_.https && !binding) {
    if (auto st = bind(); !st) return st.error();
  }
  auto token = auth.answer(*challenge, binding);
  if (!token) return error(token.error().message());
  auto p = auth.protection();
  if (!p) return error(p.error().message());
  protection_ = std::move(*p);

  auto out = outgoing(xml);
  if (!out) return out.error();
  auto r2 = http_.post("Negotiate " + base64(*token), out->type, out->body, maxReply);
  if (!r2) return r2.error();
  if (r2->newConnection) return error("the host closed the connection during authentication");
  return plaintext(*r2);
}

Result<std::string> Session::exchange(const std::string& xml, size_t maxReply) {
  if (sticky_) return *sticky_;
  if (!protection_) return authenticate(xml, maxReply);
  return send(xml, maxReply, true);
}

Result<std::string> Session::send(const std::string& xml, size_t maxReply, bool reauthenticate) {
  auto out = outgoing(xml);
  if (!out) return out.error();
  auto r = http_.post("", out->type, out->body, maxReply);
  if (!r) {
    // Where the request stopped is unknown: the session's sequence numbers may be out of step.
    protection_.reset();
    // A kept connection the host closed between queries: open, authenticate and send once more.
    if (reauthenticate && http_.lastFailedOnKeptConnection()) return authenticate(xml, maxReply);
    return r.error();
  }
  // A connection the host closed between queries: libcurl opened another, which knows no
  // authentication; authenticate once more on it.
  if (r->newConnection && r->status == 401) {
    protection_.reset();
    if (!reauthenticate) return error("the host closed the connection during authentication");
    return authenticate(xml, maxReply);
  }
  auto plain = plaintext(*r);
  // Refused access, a reply that failed its check or was not sealed: the session is done.
  if (!plain) sticky_ = plain.error();
  return plain;
}

common::Status runQuery(Session& s, std::string_view to, std::string_view wql, wmifacts::RowSink& sink) {
  size_t budget = kMaxQueryReplies;
  auto send = [&](const std::string& xml) -> Result<std::string> {
    auto r = s.exchange(xml, budget);
    if (r) budget -= std::min(budget, r->size());
    return r;
  };
  auto header = [&]() -> Result<RequestHeader> {
    auto id = newMessageId();
    if (!id) return id.error();
    return RequestHeader{std::string(to), *id};
  };
  // The host keeps an enumeration until released or timed out: a query that stops early releases it.
  auto release = [&](const std::string& context) {
    if (auto rh = header()) (void)s.exchange(releaseRequest(*rh, context), kMaxAuthReply);
  };
  auto h = header();
  if (!h) return h.error();
  auto reply = send(enumerateRequest(*h, wql));
  std::string context;  // of the page before
  while (true) {
    if (!reply) {
      if (!s.lastReplyTooLarge() || budget == kMaxQueryReplies) return reply.error();
      release(context);
      return s.fail("the replies to one query are larger than " + std::to_string(kMaxQueryReplies >> 20) + " MiB");
    }
    auto page = readEnumerationReply(*reply);
    if (auto* f = std::get_if<ReplyFailure>(&page)) {
      if (f->kind == ReplyError::kFault) return s.fail(f->message);
      return s.fail("the reply is not a WS-Management envelope: " + f->message);
    }
    auto& p = std::get<EnumerationPage>(page);
    for (const Item& item : p.items) {
      ItemRow row(item);
      if (auto st = sink.add(row); !st) {
        if (!p.endOfSequence && !p.context.empty()) release(p.context);
        return st;
      }
    }
    if (p.endOfSequence) return common::okStatus();
    if (p.context.empty()) return s.fail("the reply has neither an enumeration context nor its end");
    context = p.context;
    h = header();
    if (!h) return h.error();
    reply = send(pullRequest(*h, context));
  }
}

}  // namespace wsman
