#pragma once
// The connection to the agent: plaintext, or TLS when a CA is given (mutual with a client
// certificate), and what a failed call means for the caller: its message and exit code.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

namespace velkorctl {

// Exit codes of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitAgentError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreachable = 3;
inline constexpr int kExitInterrupted = 130;

struct Connection {
  std::string address = "127.0.0.1:50051";
  std::string ca, cert, key;  // PEM files; TLS when ca is given
  std::string serverName;     // the name the agent's certificate must carry, if not the address's host
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  bool timeoutGiven = false;

  bool tls() const { return !ca.empty(); }
};

// What is wrong with the TLS options as given (a command-line error), or nullopt.
std::optional<std::string> tlsOptionsProblem(const Connection& c);

// The channel; an error names the option and the file that could not be read.
common::Result<std::shared_ptr<grpc::Channel>> openChannel(const Connection& c);

// Whether the address's host is this machine only (a loopback address or "localhost").
bool loopbackAddress(const std::string& address);

// A context whose deadline is the unary time-out.
std::unique_ptr<grpc::ClientContext> unaryContext(const Connection& c);

struct Failure {
  int code = kExitAgentError;
  std::string message;  // without the program's name
};

// A failed call of `method`: exit 3 with the address and the cause when the agent was not reached
// (refused, no route, timed out, certificate), else exit 1 with the agent's answer.
Failure callFailure(const Connection& c, grpc::Channel& channel, const std::string& method, const grpc::Status& s);

}  // namespace velkorctl
