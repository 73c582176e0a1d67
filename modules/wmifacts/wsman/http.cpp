#include "wmifacts/wsman/http.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/text.h"

namespace wsman {

using common::Error;
using common::Result;

namespace {

struct Transfer {
  HttpReply reply;
  size_t maxReply = 0;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->reply.body.size() + n > t->maxReply) {
    t->tooLarge = true;
    return 0;
  }
  t->reply.body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, n);
  // A status line starts a new header block (a 100 Continue before the real answer).
  if (common::startsWith(line, "HTTP/")) {
    t->reply.contentType.clear();
    t->reply.authenticate.clear();
    t->reply.location.clear();
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = common::trimSpace(line.substr(colon + 1));
  if (name == "content-type") {
    t->reply.contentType = std::string(value);
  } else if (name == "location") {
    t->reply.location = std::string(value);
  } else if (name == "www-authenticate") {
    constexpr std::string_view scheme = "Negotiate ";
    if (value.size() > scheme.size() && common::startsWith(value, scheme))
      t->reply.authenticate = std::string(common::trimSpace(value.substr(scheme.size())));
  }
  return n;
}

std::string seconds(std::chrono::milliseconds ms) { return std::to_string(ms.count() / 1000) + " s"; }

}  // namespace

Result<Bytes> endPointHash(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!cert) return Error::msg("cannot read the host's certificate");
  int mdNid = NID_undef, pkeyNid = NID_undef;
  if (!OBJ_find_sigid_algs(X509_get_signature_nid(cert), &mdNid, &pkeyNid)) mdNid = NID_undef;
  if (mdNid == NID_md5 || mdNid == NID_sha1 || mdNid == NID_undef) mdNid = NID_sha256;
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  X509_free(cert);
  if (len <= 0) return Error::msg("cannot encode the host's certificate");
  Bytes derBytes(der, der + len);
  OPENSSL_free(der);
  return digest(OBJ_nid2sn(mdNid), derBytes);
}

HttpConnection::HttpConnection(HttpOptions opts) : opts_(std::move(opts)) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  curl_ = c;
  if (!c) return;
  curl_easy_setopt(c, CURLOPT_URL, opts_.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Configuration is the command line alone: the proxy variables of the environment are ignored.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts_.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts_.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
}

HttpConnection::~HttpConnection() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

Result<HttpReply> HttpConnection::post(std::string_view authorization, std::string_view contentType,
                                       std::string_view body, size_t maxReply) {
  auto fail = [&](const std::string& cause) { return Error::msg("WS-Management " + opts_.display + ": " + cause); };
  CURL* c = static_cast<CURL*>(curl_);
  if (!c) return fail("cannot start an HTTP client");
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.deadline -
                                                                    std::chrono::steady_clock::now());
  if (left.count() <= 0) return fail("the run's time limit ran out");
  auto timeout = std::min(left, opts_.requestTimeout);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));

  std::string authHeader = "Authorization: " + std::string(authorization);
  std::string typeHeader = "Content-Type: " + std::string(contentType);
  curl_slist* headers = nullptr;
  if (!authorization.empty()) headers = curl_slist_append(headers, authHeader.c_str());
  headers = curl_slist_append(headers, typeHeader.c_str());
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Accept:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  Transfer t;
  t.maxReply = maxReply;
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  wipe(authHeader);

  long opened = 0;
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &opened);
  connections_ += opened;
  t.reply.newConnection = opened > 0;
  tooLarge_ = t.tooLarge;
  deadKept_ = opened == 0 && t.reply.body.empty() &&
              (rc == CURLE_GOT_NOTHING || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR);
  std::string detail = errbuf[0] ? std::string(" (") + errbuf + ")" : "";
  switch (rc) {
    case CURLE_OK: break;
    case CURLE_COULDNT_RESOLVE_HOST: return fail("name not found");
    case CURLE_COULDNT_CONNECT: {
      long err = 0;
      curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &err);
      if (err == ECONNREFUSED) return fail("connection refused");
      if (err == EHOSTUNREACH || err == ENETUNREACH) return fail("host unreachable");
      return fail("cannot connect" + detail);
    }
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
      // Whichever limit came first: the connect's, the request's or what was left of the run's.
      if (connected == 0 && timeout >= opts_.connectTimeout)
        return fail("no connection within " + seconds(opts_.connectTimeout));
      if (timeout < opts_.requestTimeout) return fail("the run's time limit ran out");
      return fail("no reply within " + seconds(opts_.requestTimeout));
    }
    case CURLE_PEER_FAILED_VERIFICATION: return fail("TLS certificate verification failed" + detail);
    case CURLE_SSL_CACERT_BADFILE: return fail("cannot read the CA certificates" + detail);
    case CURLE_SSL_CONNECT_ERROR: return fail("TLS handshake failed" + detail);
    case CURLE_WRITE_ERROR:
      if (t.tooLarge) return fail("reply larger than " + std::to_string(maxReply >> 20) + " MiB");
      return fail("cannot take the reply" + detail);
    case CURLE_GOT_NOTHING: return fail("the host closed the connection without a reply");
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR: return fail("the reply ended early" + detail);
    default: return fail(std::string(curl_easy_strerror(rc)) + detail);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.reply.status);

  if (opts_.url.rfind("https:", 0) == 0 && opened > 0) {
    certHash_.reset();
    curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CERTINFO, &info) == CURLE_OK && info && info->num_of_certs > 0) {
      for (curl_slist* s = info->certinfo[0]; s; s = s->next) {
        std::string_view entry = s->data;
        if (!common::startsWith(entry, "Cert:")) continue;
        auto h = endPointHash(entry.substr(5));
        if (h) certHash_ = *h;
      }
    }
  }
  return std::move(t.reply);
}

}  // namespace wsman
