#pragma once
// Kerberos for WS-Management through MIT's GSS-API: SPNEGO tokens with the Kerberos mechanism
// alone, the initial credentials from the call's password into a memory cache, and the message
// protection of the established context (wrap and unwrap with header, data and padding buffers).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "wmifacts/wsman/client.h"

namespace wsman {

// The principal an account names: user@REALM as given (the realm in upper case), DOMAIN\user with
// a dotted DOMAIN as user@DOMAIN in upper case, a NetBIOS DOMAIN\user as user (the default realm).
// nullopt for a plain user: a local account of the target, which Kerberos cannot reach.
std::optional<std::string> kerberosPrincipal(std::string_view account);

struct KerberosOptions {
  std::string host;  // the service principal is HTTP/<host>
  std::string account;
  std::string password;
  // A KDC that does not answer within this (or by the run's deadline) is given up.
  std::chrono::milliseconds kdcBound{30000};
  std::chrono::steady_clock::time_point deadline;
};

// Makes a Kerberos authenticator per authentication; the credentials are acquired once, on the
// first, and the password is wiped then.
std::function<std::unique_ptr<Authenticator>()> kerberosAuthenticators(KerberosOptions opts);

}  // namespace wsman
