// The agent on a network: TLS, client certificates, certificate reload, the checks of the files at
// start and the warning for plaintext beyond loopback. Certificates are made by openssl here.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent.h"
#include "pki.h"
#include "process.h"
#include "timing.h"

namespace {

using testlib::Agent;
using testlib::Pki;

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new Pki;
    pki_->ca("ca");
    pki_->server("server", "ca");
    pki_->client("client", "ca");
    pki_->ca("other");
    pki_->client("stranger", "other");
  }
  static void TearDownTestSuite() { delete pki_; }

  static std::vector<std::string> tlsArgs(bool clientCa) {
    std::vector<std::string> a = {"-tls-cert", pki_->path("server.pem"), "-tls-key", pki_->path("server.key")};
    if (clientCa) a.insert(a.end(), {"-tls-client-ca", pki_->path("ca.pem")});
    return a;
  }

  // A channel of its own (no connection shared with other channels) trusting `ca`, presenting the
  // client certificate `client` unless empty.
  static std::shared_ptr<grpc::Channel> channel(const Agent& a, const std::string& ca,
                                                const std::string& client = "") {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = pki_->pem(ca);
    if (!client.empty()) {
      o.pem_cert_chain = pki_->pem(client);
      o.pem_private_key = pki_->key(client);
    }
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(a.address(), grpc::SslCredentials(o), args);
  }

  static grpc::Status statusCall(std::shared_ptr<grpc::Channel> ch, server::ServerStatus* st = nullptr) {
    server::ServerStatus ignored;
    auto ctx = testlib::deadline(10);
    return server::Velkor::NewStub(std::move(ch))->GetServerStatus(ctx.get(), {}, st ? st : &ignored);
  }

  static inline Pki* pki_ = nullptr;
};

TEST_F(Tls, ClientTrustingTheCaCallsEveryKindOfMethodAndPlaintextFails) {
  Agent agent(tlsArgs(false));
  server::ServerStatus st;
  ASSERT_TRUE(statusCall(channel(agent, "ca"), &st).ok());
  EXPECT_TRUE(st.healthy());

  auto stub = server::Velkor::NewStub(channel(agent, "ca"));
  {
    server::ScanNetworkArgs req;
    req.set_net_cidr("10.0.0.0/33");  // rejected in the document: no probe leaves the machine
    server::JsonResult rsp;
    auto ctx = testlib::deadline(10);
    ASSERT_TRUE(stub->ScanNetwork(ctx.get(), req, &rsp).ok());
    EXPECT_NE(rsp.json().find("\"cidr\":\"10.0.0.0/33\""), std::string::npos) << rsp.json();
  }
  {
    server::JsonResult rsp;
    auto ctx = testlib::deadline(30);
    ASSERT_TRUE(stub->GetAgentHostInfo(ctx.get(), {}, &rsp).ok());
    EXPECT_EQ(rsp.json().rfind("{\"WinStatus\":", 0), 0u) << rsp.json();
  }
  {
    server::WinHostMetricsArgs req;
    req.set_metric_type(server::LNX_CPU_METRICS);
    server::JsonResult rsp;
    auto ctx = testlib::deadline(10);
    auto s = stub->GetWinHostMetrics(ctx.get(), req, &rsp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN) << s.error_message();
  }
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    auto stream = stub->ScanNetworkStream(&ctx);
    server::StreamScanReq req;
    req.mutable_args()->set_net_cidr("10.0.0.0/33");
    ASSERT_TRUE(stream->Write(req));
    server::StreamScanRpy rpy;
    ASSERT_TRUE(stream->Read(&rpy));
    EXPECT_EQ(rpy.sts(), server::SCAN_ENDED);
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
  }

  auto plain = grpc::CreateChannel(agent.address(), grpc::InsecureChannelCredentials());
  EXPECT_EQ(statusCall(plain).error_code(), grpc::StatusCode::UNAVAILABLE);
  // A client that does not trust the agent's CA refuses it.
  EXPECT_EQ(statusCall(channel(agent, "other")).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(agent.interrupt(), 0);
}

TEST_F(Tls, ClientCertificatesAreRequiredAndMustChainToTheClientCa) {
  Agent agent(tlsArgs(true));
  EXPECT_EQ(statusCall(channel(agent, "ca")).error_code(), grpc::StatusCode::UNAVAILABLE) << "no certificate";
  EXPECT_EQ(statusCall(channel(agent, "ca", "stranger")).error_code(), grpc::StatusCode::UNAVAILABLE)
      << "certificate of another CA";
  auto s = statusCall(channel(agent, "ca", "client"));
  EXPECT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(agent.interrupt(), 0);
}

TEST_F(Tls, PythonClientOfTheExamplesWithMutualTls) {
  Agent agent(tlsArgs(true));
  const std::string client = EXAMPLES_DIR "/client.py";
  auto r = testlib::run({"/usr/bin/python3", client, agent.address(), "--ca", pki_->path("ca.pem"), "--cert",
                         pki_->path("client.pem"), "--key", pki_->path("client.key")});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const char* line :
       {"status: {1: 1, 7: 3, 8: b'linux'}\n", "scan: {\"cidr\":\"127.0.0.0/30\"", "inventory (linux): {\"os\":",
        "memory: {\"totalMemorySize\":", "SCAN_ENDED {\"cidr\":\"127.0.0.0/29\",\"error\":null}\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " not in:\n" << r.out;
  }
  EXPECT_EQ(agent.interrupt(), 0);
}

// Replaces a file the way an administrator's tools do: a new file renamed over the old one.
void replaceFile(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to + ".new", std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(to + ".new", to);
}

TEST_F(Tls, ReplacedCertificateServesNewConnectionsAndAnOpenStreamGoesOn) {
  Pki live;
  live.ca("ca1");
  live.server("srv1", "ca1");
  live.ca("ca2");
  live.server("srv2", "ca2");
  const std::string cert = live.path("cert.pem"), key = live.path("key.pem");
  replaceFile(live.path("srv1.pem"), cert);
  replaceFile(live.path("srv1.key"), key);
  Agent agent({"-tls-cert", cert, "-tls-key", key});

  auto trusting = [&](const std::string& ca) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = live.pem(ca);
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(agent.address(), grpc::SslCredentials(o), args);
  };
  ASSERT_TRUE(statusCall(trusting("ca1")).ok());
  auto streamStub = server::Velkor::NewStub(trusting("ca1"));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto stream = streamStub->ScanNetworkStream(&ctx);
  auto scanRejected = [&](const std::string& cidr) {
    server::StreamScanReq req;
    req.mutable_args()->set_net_cidr(cidr);
    server::StreamScanRpy rpy;
    return stream->Write(req) && stream->Read(&rpy) && rpy.sts() == server::SCAN_ENDED &&
           rpy.result().json().find(cidr) != std::string::npos;
  };
  ASSERT_TRUE(scanRejected("10.0.0.0/33"));

  replaceFile(live.path("srv2.key"), key);
  replaceFile(live.path("srv2.pem"), cert);
  const auto t0 = std::chrono::steady_clock::now();
  const auto bound = testlib::bound(std::chrono::seconds(5));
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() - t0 < bound) {
    seen = statusCall(trusting("ca2")).ok();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(seen) << "a new connection still sees the old certificate";
  EXPECT_EQ(statusCall(trusting("ca1")).error_code(), grpc::StatusCode::UNAVAILABLE);
  // The stream opened before goes on over its connection.
  EXPECT_TRUE(scanRejected("10.0.0.1/33"));
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_EQ(agent.interrupt(), 0);
}

TEST_F(Tls, BadFilesStopTheStart) {
  Pki bad;
  bad.ca("ca");
  bad.server("srv", "ca");
  bad.server("another", "ca");
  std::ofstream(bad.path("garbage.pem")) << "this is not PEM\n";
  std::filesystem::create_directory(bad.path("dir.pem"));
  std::ofstream(bad.path("empty.pem")).flush();
  std::ofstream(bad.path("big.pem")) << std::string(2 << 20, 'a');
  ASSERT_EQ(::mkfifo(bad.path("fifo.pem").c_str(), 0600), 0);
  const std::string cert = bad.path("srv.pem"), key = bad.path("srv.key"), missing = bad.path("missing.pem");
  ASSERT_EQ(testlib::run({"openssl", "pkey", "-in", key, "-aes256", "-passout", "pass:secret", "-out",
                          bad.path("encrypted.key")})
                .code,
            0);
  struct Case {
    std::string what, cert, key, ca, message;
  };
  const std::vector<Case> cases = {
      {"missing certificate", missing, key, "", "tls: -tls-cert: open " + missing + ": No such file or directory"},
      {"unreadable certificate", bad.path("dir.pem"), key, "",
       "tls: -tls-cert: read " + bad.path("dir.pem") + ": Is a directory"},
      {"empty certificate", bad.path("empty.pem"), key, "",
       "tls: -tls-cert: read " + bad.path("empty.pem") + ": the file is empty"},
      // Opened without waiting for a writer.
      {"a FIFO as the certificate", bad.path("fifo.pem"), key, "",
       "tls: -tls-cert: read " + bad.path("fifo.pem") + ": not a regular file"},
      {"a device as the key", cert, "/dev/zero", "", "tls: -tls-key: read /dev/zero: not a regular file"},
      {"a certificate of 2 MiB", bad.path("big.pem"), key, "",
       "tls: -tls-cert: read " + bad.path("big.pem") + ": larger than 1048576 bytes"},
      {"certificate not PEM", bad.path("garbage.pem"), key, "",
       "tls: -tls-cert " + bad.path("garbage.pem") + ": no PEM certificate in the file"},
      {"a key as the certificate", key, key, "", "tls: -tls-cert " + key + ": no PEM certificate in the file"},
      {"missing key", cert, missing, "", "tls: -tls-key: open " + missing + ": No such file or directory"},
      {"key not PEM", cert, bad.path("garbage.pem"), "",
       "tls: -tls-key " + bad.path("garbage.pem") + ": no PEM private key in the file"},
      {"encrypted key", cert, bad.path("encrypted.key"), "",
       "tls: -tls-key " + bad.path("encrypted.key") +
           ": the key is encrypted; it must be stored without a pass phrase"},
      {"key of another certificate", cert, bad.path("another.key"), "",
       "tls: -tls-key " + bad.path("another.key") + ": the key does not belong to the certificate in " + cert},
      {"missing client CA", cert, key, missing,
       "tls: -tls-client-ca: open " + missing + ": No such file or directory"},
      {"client CA not PEM", cert, key, bad.path("garbage.pem"),
       "tls: -tls-client-ca " + bad.path("garbage.pem") + ": no PEM certificate in the file"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {
        testlib::velkorPath(), "-p", std::to_string(testlib::freePort()), "-tls-cert", c.cert, "-tls-key", c.key};
    if (!c.ca.empty()) argv.insert(argv.end(), {"-tls-client-ca", c.ca});
    auto r = testlib::run(argv);
    EXPECT_EQ(r.code, 2) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    // One error line: "ERROR: <date> <time> <message>".
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << c.what << ": " << r.err;
    EXPECT_EQ(r.err.substr(r.err.find(' ', r.err.find(' ', 7) + 1) + 1), c.message + "\n") << c.what;
  }
  // The CA file for the Windows hosts' HTTPS, checked the same way.
  const std::pair<std::string, std::string> winrm[] = {
      {missing, "winrm: -winrm-ca: open " + missing + ": No such file or directory"},
      {bad.path("garbage.pem"), "winrm: -winrm-ca " + bad.path("garbage.pem") + ": no PEM certificate in the file"},
      {key, "winrm: -winrm-ca " + key + ": no PEM certificate in the file"},
  };
  for (const auto& [file, message] : winrm) {
    auto r = testlib::run({testlib::velkorPath(), "-p", std::to_string(testlib::freePort()), "-winrm-ca", file});
    EXPECT_EQ(r.code, 2) << file;
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.substr(r.err.find(' ', r.err.find(' ', 7) + 1) + 1), message + "\n") << file;
  }
}

TEST_F(Tls, OptionsThatDoNotGoTogetherAreACommandLineError) {
  const std::string bin = testlib::velkorPath();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-tls-cert", pki_->path("server.pem")}, "flags -tls-cert and -tls-key go together"},
      {{"-tls-key", pki_->path("server.key")}, "flags -tls-cert and -tls-key go together"},
      {{"-tls-client-ca", pki_->path("ca.pem")}, "flag -tls-client-ca needs -tls-cert and -tls-key"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testlib::run(argv);
    EXPECT_EQ(r.code, 2) << c.message;
    EXPECT_EQ(r.err.rfind(c.message + "\nUsage of " + bin + ":\n", 0), 0u) << r.err;
  }
}

TEST_F(Tls, PlaintextBeyondLoopbackIsWarnedOnce) {
  const std::string warn = "passwords in requests travel in the clear";
  struct Case {
    std::vector<std::string> args;
    bool warned;
  };
  for (const auto& c : std::vector<Case>{{{}, false}, {{"-b="}, true}, {{"-b", "[::1]"}, false}}) {
    Agent agent(c.args);
    auto out = agent.process().out();
    auto at = out.find(warn);
    EXPECT_EQ(at != std::string::npos, c.warned) << out;
    if (c.warned) {
      EXPECT_EQ(out.find(warn, at + 1), std::string::npos) << out;
      const size_t start = out.rfind('\n', at) + 1;
      const std::string line = out.substr(start, out.find('\n', at) - start);
      EXPECT_EQ(line.rfind("WARN: ", 0), 0u) << line;
      for (const char* option : {"-tls-cert", "-tls-key", "-tls-client-ca"}) {
        EXPECT_NE(line.find(option), std::string::npos) << line;
      }
    }
    EXPECT_EQ(agent.interrupt(), 0);
  }
  // Every address, but TLS: no warning.
  std::vector<std::string> args = tlsArgs(false);
  args.push_back("-b=");
  Agent agent(args);
  EXPECT_EQ(agent.process().out().find(warn), std::string::npos);
  EXPECT_EQ(agent.interrupt(), 0);
}

}  // namespace
