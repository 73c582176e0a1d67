// wmifacts against the test WS-Management host (wsman_server.py: gss-ntlmssp's NTLM and sealing)
// in a private network and mount namespace, where "winhost" and its peers are names of the hosts
// file: documents equal to the COM path's for the same data, over HTTP (encrypted) and HTTPS, and
// the errors a user meets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <thread>

#include "agent.h"
#include "fake_hosts.h"
#include "fixture_table.h"
#include "process.h"
#include "timing.h"
#include "wmifacts/metrics/oswin.h"
#include "wmifacts/metrics/queries.h"
#include "wmifacts/metrics/retrieve.h"
#include "wmifacts/metrics/wmi_wsman.h"

namespace {

using namespace std::chrono_literals;

const std::string kFixture = FIXTURE_DIR "/wmi_host.json";
const std::string kPassword = "Secret-1";
// Longer than the probe's first buffer for a password, which then grows.
const std::string kLongPassword = std::string(600, 'p') + "-1";

const char* const kMetrics[] = {"WIN_RETRIEVE_HOST_INFO", "WIN_LOGICAL_DISKS", "WIN_CPU_METRICS", "WIN_MEM_METRICS",
                                "WIN_LOAD_METRICS"};
// The inventory (-1) and every metric, as the agent's methods are asked for them.
const int kAgentKinds[] = {-1, server::WIN_LOGICAL_DISKS, server::WIN_CPU_METRICS, server::WIN_MEM_METRICS,
                           server::WIN_LOAD_METRICS};

// What the COM path prints for the same table.
std::string comDocument(const std::string& metric, const std::string& table = kFixture) {
  wmitest::FakeWmi fake;
  wmitest::loadTable(fake, table);
  std::string h = "winhost", u = "CORP\\alice", p = kPassword;
  wmifacts::Connect c{&h, &u, &p, &fake};
  auto doc = [](const auto& r) { return r ? wmifacts::encode(*r) : "error: " + r.error().message(); };
  if (metric == "WIN_RETRIEVE_HOST_INFO")
    return common::encodeHostInfo(wmifacts::hostInfoOf(wmifacts::RetrieveWindowsStatus(&c)));
  if (metric == "WIN_LOGICAL_DISKS") return doc(wmifacts::winDiskRetrieve(&c));
  if (metric == "WIN_CPU_METRICS") return doc(wmifacts::winCpuRetrieve(&c));
  if (metric == "WIN_MEM_METRICS") return doc(wmifacts::winMemRetrieve(&c));
  return doc(wmifacts::winLoadRetrieve(&c));
}

// One call of the agent's Windows methods: the inventory for kind -1, else that metric.
grpc::Status callAgent(testlib::Agent& a, const std::string& address, int kind, const std::string& user,
                       const std::string& password, std::string* json) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  server::JsonResult rsp;
  grpc::Status st;
  if (kind < 0) {
    server::WinHostInfoArgs args;
    args.set_address(address);
    args.set_user(user);
    args.set_password(password);
    st = a.stub()->GetWinHostInfo(&ctx, args, &rsp);
  } else {
    server::WinHostMetricsArgs args;
    args.set_address(address);
    args.set_user(user);
    args.set_password(password);
    args.set_metric_type(static_cast<server::MetricTypes>(kind));
    st = a.stub()->GetWinHostMetrics(&ctx, args, &rsp);
  }
  *json = rsp.json();
  return st;
}

struct Host {
  std::string name, address;
  std::vector<std::string> options;
  std::unique_ptr<testlib::Child> server;
};

class WsmanHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/wsman-live-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A user@domain account reaches NTLM as that user name with no domain, as a domain
    // controller takes it.
    write("users", "CORP:alice:" + kPassword + "\n:alice@corp.example:" + kPassword +
                       "\nCORP:long:" + kLongPassword + "\nCORP:locked:Locked-1\nWSMAN.TEST:alice:" + kPassword +
                       "\nSILENT.TEST:bob:" + kPassword + "\nMANY.TEST:bob:" + kPassword + "\n");
    write("hosts",
          "127.0.0.1 localhost\n127.0.0.2 winhost\n127.0.0.3 silent\n127.0.0.4 pager\n127.0.0.5 closer\n"
          "127.0.0.6 unbound\n127.0.0.7 slow\n127.0.0.8 nomutual\n127.0.0.12 variant\n");
    // No name server answers: a name outside the hosts file is not found at once.
    write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    ASSERT_EQ(mount(path("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << "run under netns.sh";
    ASSERT_EQ(mount(path("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    std::string d = dir_;
    ASSERT_TRUE(testlib::sh(
        "cd " + d +
        " && exec >/dev/null 2>&1 && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=WsmanTestCA && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout host.key -out host.csr "
        "-subj /CN=winhost && printf 'subjectAltName=DNS:winhost,DNS:unbound\\n' > ext && "
        "openssl x509 -req -in host.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out host.pem -days 2 -extfile "
        "ext"));
    // The silent host takes the packets and never answers.
    ASSERT_TRUE(
        testlib::sh("nft add table inet t && "
                    "nft add chain inet t c '{ type filter hook output priority 0; }' && "
                    "nft add rule inet t c ip daddr 127.0.0.3 tcp dport 5985 drop"));
    hosts_ = new std::vector<Host>(6);
    (*hosts_)[0] = {"winhost", "127.0.0.2", {"--cert", path("host.pem"), "--key", path("host.key")}, nullptr};
    (*hosts_)[1] = {"pager", "127.0.0.4", {"--page", "1"}, nullptr};
    (*hosts_)[2] = {"closer", "127.0.0.5", {"--close-after-reply", "--no-kerberos"}, nullptr};
    // A host that expects the channel binding of another certificate, as a relay's would differ.
    (*hosts_)[3] = {"unbound",
                    "127.0.0.6",
                    {"--cert", path("host.pem"), "--key", path("host.key"), "--wrong-binding"},
                    nullptr};
    (*hosts_)[4] = {"slow", "127.0.0.7", {"--delay", "0.4"}, nullptr};
    // A host that accepts a ticket without proving itself to the client.
    (*hosts_)[5] = {"nomutual", "127.0.0.8", {"--no-mutual"}, nullptr};
    std::map<std::string, std::string> env = {{"NTLM_USER_FILE", path("users")}};
    if (kerberos_) {
      startRealms();
      env["KRB5_KTNAME"] = path("http.keytab");
    }
    for (Host& h : *hosts_) {
      std::vector<std::string> argv = {"/usr/bin/python3", SERVER_PY, "--address", h.address,
                                       "--data",           kFixture,  "--locked",  "CORP\\locked"};
      argv.insert(argv.end(), h.options.begin(), h.options.end());
      h.server = std::make_unique<testlib::Child>(argv, env);
    }
    for (Host& h : *hosts_) ASSERT_TRUE(h.server->waitForOutput("listening", 20s)) << h.name << h.server->err();
  }

  // The test realms: WSMAN.TEST (alice; the services HTTP/winhost, HTTP/closer and
  // HTTP/nomutual, none for pager), SKEW.TEST (carol) whose KDC's clock runs ten minutes ahead,
  // SILENT.TEST and MANY.TEST whose KDCs' packets are dropped. Every program the test starts reads
  // the client settings of krb5-client.conf; a credential cache could only appear in ccache.
  static void startRealms() {
    struct Realm {
      std::string name, address, user, sub;
      std::vector<std::string> extra;
    } realms[] = {{"WSMAN.TEST", "127.0.0.9", "alice", "", {}},
                  {"SKEW.TEST", "127.0.0.11", "carol", "skew", {"-T", "600"}}};
    for (const Realm& r : realms) {
      std::string d = r.sub.empty() ? dir_ : path(r.sub);
      testlib::sh("mkdir -p " + d);
      std::vector<std::string> argv = {KDC_SH,    d,      TEST_TOOLS_DIR, r.name,
                                       r.address, r.user, kPassword,      "winhost closer nomutual"};
      argv.insert(argv.end(), r.extra.begin(), r.extra.end());
      kdcs_->push_back(std::make_unique<testlib::Child>(argv));
    }
    write("krb5-client.conf",
          "[libdefaults]\n  default_realm = WSMAN.TEST\n  dns_lookup_kdc = false\n  dns_lookup_realm = false\n"
          "  dns_canonicalize_hostname = false\n  rdns = false\n  kdc_timesync = 0\n[realms]\n"
          "  WSMAN.TEST = {\n    kdc = 127.0.0.9\n  }\n  SKEW.TEST = {\n    kdc = 127.0.0.11\n  }\n"
          "  SILENT.TEST = {\n    kdc = 127.0.0.10\n  }\n" +
              manyKdcs());
    setenv("KRB5_CONFIG", path("krb5-client.conf").c_str(), 1);
    std::filesystem::create_directory(path("ccache"));
    setenv("KRB5CCNAME", ("DIR:" + path("ccache")).c_str(), 1);
    // Under AddressSanitizer: what GSS-API's NTLM mechanism keeps for good (SPNEGO loads it with
    // every registered mechanism) is no leak of ours; its frames need the slow unwinder.
    setenv("LSAN_OPTIONS", "fast_unwind_on_malloc=0:suppressions=" LSAN_SUPP, 1);
    ASSERT_TRUE(
        testlib::sh("nft add table inet k && "
                    "nft add chain inet k c '{ type filter hook output priority 0; }' && "
                    "nft add rule inet k c ip daddr 127.0.0.10 drop && "
                    "nft add rule inet k c ip daddr 127.0.0.20-127.0.0.79 drop"));
    for (const std::string& log : {path("kdc.log"), path("skew/kdc.log")}) {
      bool up = false;
      for (int i = 0; i < 400 && !up; ++i) {
        up = testlib::sh("grep -q 'commencing operation' " + log + " 2>/dev/null");
        if (!up) std::this_thread::sleep_for(50ms);
      }
      ASSERT_TRUE(up) << log << ": " << kdcs_->front()->err();
    }
  }

  // MANY.TEST: sixty KDCs that never answer, whose retries take the library over a minute.
  static std::string manyKdcs() {
    std::string realm = "  MANY.TEST = {\n";
    for (int i = 20; i < 80; ++i) realm += "    kdc = 127.0.0." + std::to_string(i) + "\n";
    return realm + "  }\n";
  }

  // Whether no credential cache was written: none in the test's own (KRB5CCNAME, a directory),
  // none in the library's default place.
  static bool noCacheOnDisk() {
    return std::filesystem::is_empty(path("ccache")) && testlib::sh("! ls /tmp/krb5cc_* 2>/dev/null | grep -q .");
  }

  // Lines of the KDC's log that name text.
  static int kdcLog(const std::string& text) {
    std::ifstream f(path("kdc.log"));
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return count(all, text);
  }

  static void TearDownTestSuite() {
    delete hosts_;
    hosts_ = nullptr;
    kdcs_->clear();
    umount("/etc/resolv.conf");
    umount("/etc/hosts");
    testlib::sh("rm -rf " + dir_);
  }

  static std::string path(const std::string& name) { return dir_ + "/" + name; }
  static void write(const std::string& name, const std::string& text) { std::ofstream(path(name)) << text; }
  static Host& host(const std::string& name) {
    for (Host& h : *hosts_)
      if (h.name == name) return h;
    throw std::runtime_error("no host " + name);
  }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // The count of a server's event lines once its output has caught up (it is read in the background).
  static int events(Host& h, const std::string& what, int atLeast) {
    for (int i = 0; i < 250 && count(h.server->out(), what) < atLeast; ++i) std::this_thread::sleep_for(20ms);
    return count(h.server->out(), what);
  }

  static testlib::RunResult probe(const std::string& metric, const std::string& h,
                                  const std::string& user = "CORP\\alice", const std::string& password = kPassword,
                                  std::vector<std::string> extra = {},
                                  const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv = {WMIFACTS_BIN, "-m", metric, "-h", h, "-u", user, "-p", "-"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testlib::run(argv, password + "\n", env);
  }

  // An agent whose stub probe prints the COM path's documents for the table's data.
  static std::unique_ptr<testlib::StubbedAgent> comPathAgent() {
    for (const char* m : kMetrics) write(std::string(m) + ".json", comDocument(m) + "\n");
    return std::make_unique<testlib::StubbedAgent>("exec cat " + dir_ + "/\"$2\".json\n");
  }

  static inline std::string dir_;
  static inline std::vector<Host>* hosts_ = nullptr;
  static inline bool kerberos_ = false;
  static inline auto* kdcs_ = new std::vector<std::unique_ptr<testlib::Child>>();
};

// The same host with the test realms' KDCs beside it and the host's Kerberos key.
class KerberosHost : public WsmanHost {
 protected:
  static void SetUpTestSuite() {
    kerberos_ = true;
    WsmanHost::SetUpTestSuite();
  }
};

TEST_F(WsmanHost, EveryDocumentEqualsTheComPathsOverHttpAndHttps) {
  const std::string ca = path("ca.pem");
  struct Way {
    const char* what;
    std::string address;
    std::vector<std::string> extra;
  } ways[] = {
      {"a plain host: HTTP with message encryption", "winhost", {}},
      {"HTTPS with the CA", "https://winhost", {"-winrm-ca", ca}},
      {"HTTPS by port and path", "https://winhost:5986/wsman", {"-winrm-ca", ca}},
      {"one item per page", "pager:5985", {}},
      {"a host that closes the connection after each reply", "http://closer/wsman", {}},
  };
  for (const char* metric : kMetrics) {
    std::string want = comDocument(metric);
    ASSERT_NE(want.rfind("error: ", 0), 0u) << want;
    if (std::string(metric) == "WIN_RETRIEVE_HOST_INFO") {
      ASSERT_NE(want.find("\"errors\":[]"), std::string::npos);
    }
    for (const auto& w : ways) {
      auto r = probe(metric, w.address, "CORP\\alice", kPassword, w.extra);
      EXPECT_EQ(r.code, 0) << metric << " " << w.what << ": " << r.out << r.err;
      EXPECT_EQ(r.out, want + "\n") << metric << " " << w.what;
    }
  }
}

TEST_F(WsmanHost, OneConnectionAndOneAuthenticationPerRun) {
  Host& h = host("winhost");
  for (const char* address : {"winhost", "https://winhost"}) {
    int connections = count(h.server->out(), "connection\n"), auths = count(h.server->out(), "authenticated");
    auto r = probe("WIN_RETRIEVE_HOST_INFO", address, "CORP\\alice", kPassword, {"-winrm-ca", path("ca.pem")});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("\"errors\":[]"), std::string::npos) << r.out;
    EXPECT_EQ(events(h, "connection\n", connections + 1) - connections, 1) << address;
    EXPECT_EQ(events(h, "authenticated", auths + 1) - auths, 1) << address;
    // Nothing more arrives later.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count(h.server->out(), "connection\n") - connections, 1) << address;
  }
  // Eleven queries where the host closes after each reply: the connection is opened and
  // authenticated again (once seen at 10 of 11 under a loaded make test: counted, not pinned).
  Host& closer = host("closer");
  int auths = count(closer.server->out(), "authenticated");
  auto r = probe("WIN_RETRIEVE_HOST_INFO", "closer");
  ASSERT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("\"errors\":[]"), std::string::npos) << r.out;
  int again = events(closer, "authenticated", auths + 11) - auths;
  EXPECT_GE(again, 2);
  EXPECT_LE(again, 11);
}

TEST_F(WsmanHost, ErrorsNameTheHostAndTheCause) {
  struct Case {
    const char* what;
    std::string address, user, password;
    std::vector<std::string> extra;
    std::string error;  // the start of the message after "error collecting metrics: "
  } cases[] = {
      {"a wrong password",
       "winhost",
       "CORP\\alice",
       "wrong",
       {},
       "WS-Management winhost:5985: access denied for CORP\\alice"},
      {"an account the host refuses",
       "winhost",
       "CORP\\locked",
       "Locked-1",
       {},
       "WS-Management winhost:5985: access denied for CORP\\locked"},
      {"a wrong password over HTTPS",
       "https://winhost",
       "CORP\\alice",
       "wrong",
       {"-winrm-ca", path("ca.pem")},
       "WS-Management winhost:5986: access denied for CORP\\alice"},
      {"a channel binding the host does not take",
       "https://unbound",
       "CORP\\alice",
       kPassword,
       {"-winrm-ca", path("ca.pem")},
       "WS-Management unbound:5986: access denied for CORP\\alice"},
      {"an untrusted certificate",
       "https://winhost",
       "CORP\\alice",
       kPassword,
       {},
       "WS-Management winhost:5986: TLS certificate verification failed"},
      {"a host that refuses",
       "winhost:5999",
       "CORP\\alice",
       kPassword,
       {},
       "WS-Management winhost:5999: connection refused"},
      {"a name not found",
       "nosuchhost",
       "CORP\\alice",
       kPassword,
       {},
       "WS-Management nosuchhost:5985: name not found"},
      {"another scheme",
       "ftp://winhost",
       "CORP\\alice",
       kPassword,
       {},
       "invalid WS-Management address \"ftp://winhost\": only http and https are spoken"},
      {"a redirect, not followed",
       "http://winhost/moved",
       "CORP\\alice",
       kPassword,
       {},
       "WS-Management winhost:5985: the host redirects to http://winhost:5985/wsman (HTTP status 307); redirects "
       "are "
       "not followed"},
      {"a user part",
       "http://bob@winhost",
       "CORP\\alice",
       kPassword,
       {},
       "invalid WS-Management address \"http://bob@winhost\": a user part is not taken (use -u)"},
  };
  for (const auto& c : cases) {
    auto r = probe("WIN_CPU_METRICS", c.address, c.user, c.password, c.extra);
    EXPECT_EQ(r.code, 1) << c.what;
    EXPECT_EQ(r.out.rfind("error collecting metrics: " + c.error, 0), 0u) << c.what << ": " << r.out;
    EXPECT_EQ(r.out.find('\n'), std::string::npos) << c.what;
    EXPECT_EQ(r.out.find(c.password == kPassword ? "\x01" : c.password), std::string::npos) << c.what;
  }
}

// The inventory of a host that never answers: every step has the one connect error, and the run
// costs one connect time-out, not nine.
TEST_F(WsmanHost, ASilentHostCostsOneConnectTimeOut) {
  auto start = std::chrono::steady_clock::now();
  auto r = probe("WIN_RETRIEVE_HOST_INFO", "silent");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(count(r.out, "WS-Management silent:5985: no connection within 10 s"), 9) << r.out;
  EXPECT_LT(took, 10s + testlib::bound(5s));
}

// Configuration is the command line alone: no proxy the environment names is asked.
TEST_F(WsmanHost, TheEnvironmentsProxiesAreIgnored) {
  int proxy = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(proxy, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(3128);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(proxy, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(proxy, 8), 0);
  std::map<std::string, std::string> env = {{"NO_PROXY", ""}, {"no_proxy", ""}};
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    env[name] = "http://127.0.0.1:3128";
  const std::string want = comDocument("WIN_CPU_METRICS") + "\n";
  for (const char* address : {"winhost", "https://winhost"}) {
    auto r = probe("WIN_CPU_METRICS", address, "CORP\\alice", kPassword, {"-winrm-ca", path("ca.pem")}, env);
    EXPECT_EQ(r.code, 0) << address << ": " << r.out << r.err;
    EXPECT_EQ(r.out, want) << address;
  }
  EXPECT_LT(accept(proxy, nullptr, nullptr), 0) << "the proxy was asked";
  close(proxy);
}

struct NameRec {
  static constexpr std::string_view kType = "NameRec";
  static std::span<const common::Field<NameRec>> fields() {
    static const common::Field<NameRec> f[] = {{"Name", &NameRec::Name}};
    return f;
  }
  std::string Name;
};

// A query of the run's own client in this process: the fault of an unknown class is its error.
TEST_F(WsmanHost, AnUnknownClassGivesTheProvidersMessage) {
  std::string h = "winhost", u = "CORP\\alice", p = kPassword;
  wmifacts::Connect c{&h, &u, &p, nullptr};
  std::vector<std::unique_ptr<NameRec>> out;
  auto st = wmifacts::retrieveResult(&c, "SELECT Name FROM Win32_NoSuchClass", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "WS-Management winhost:5985: Invalid class");
  EXPECT_TRUE(out.empty());
  // The same session goes on with the next query.
  std::vector<std::unique_ptr<wmifacts::QueryPhysicalMemoryResult>> mem;
  ASSERT_TRUE(wmifacts::retrieveResult(&c, wmifacts::kPhysicalMemoryQuery, mem));
  EXPECT_EQ(mem.size(), 2u);
}

// Replies no host should send: each a clear error, never data. One process each, since a session
// that met one refuses the rest of the run.
class RogueReply : public WsmanHost, public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(RogueReply, IsAnError) {
  auto [mode, error] = GetParam();
  std::string h = "winhost", u = "CORP\\alice", p = kPassword;
  wmifacts::Connect c{&h, &u, &p, nullptr};
  std::vector<std::unique_ptr<NameRec>> out;
  auto st = wmifacts::retrieveResult(&c, std::string("SELECT Name FROM Rogue_") + mode, out);
  ASSERT_FALSE(st) << mode;
  EXPECT_EQ(st.error().message(), std::string("WS-Management winhost:5985: ") + error) << mode;
  EXPECT_TRUE(out.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RogueReply,
    ::testing::Values(
        std::pair{"plain", "the reply is not encrypted"}, std::pair{"flip", "NTLM signature check failed"},
        std::pair{"length", "malformed encrypted reply: signature length out of range"},
        std::pair{"garbage", "the reply is not a WS-Management envelope: reply is not well-formed XML"},
        std::pair{"dtd", "the reply is not a WS-Management envelope: reply carries a DTD"},
        std::pair{"huge", "reply larger than 16 MiB"},
        std::pair{"cut", "the reply ended early (transfer closed with 1000 bytes remaining to read)"}),
    [](const auto& info) { return std::string(info.param.first); });

// A Linux agent answers for the host through the probe over WS-Management what it answers when the
// probe prints the COM path's documents for the same data (a stub probe here).
TEST_F(WsmanHost, TheAgentAnswersAsForTheComPath) {
  auto com = comPathAgent();
  testlib::Agent agent({"-winrm-ca", path("ca.pem")});
  for (const std::string address : {"winhost", "https://winhost"}) {
    for (int kind : kAgentKinds) {
      std::string want, got;
      ASSERT_TRUE(callAgent(com->agent(), address, kind, "CORP\\alice", kPassword, &want).ok()) << kind;
      auto st = callAgent(agent, address, kind, "CORP\\alice", kPassword, &got);
      ASSERT_TRUE(st.ok()) << address << " " << kind << ": " << st.error_message();
      EXPECT_EQ(got, want) << address << " " << kind;
    }
  }
  std::string json;
  auto st = callAgent(agent, "winhost", server::WIN_CPU_METRICS, "CORP\\alice", "wrong", &json);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error_message().find("WS-Management winhost:5985: access denied for CORP\\alice"), std::string::npos)
      << st.error_message();
  EXPECT_EQ(st.error_message().find("wrong"), std::string::npos);
  // The README's call with the example client.
  auto r = testlib::run(
      {"/usr/bin/python3", CLIENT_PY, agent.address(), "--winhost", "https://winhost", "--winuser", "CORP\\alice"},
      "", {{"WINHOST_PASSWORD", kPassword}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("inventory: {\"os\":{\"caption\":\"Microsoft Windows Server 2022 Standard\"", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("\nmemory: {\"totalVisibleMemorySize\""), std::string::npos) << r.out;
}

// python3-winrm's transport, a client we did not write, against the test host.
TEST_F(WsmanHost, AnIndependentClientReadsTheSameHost) {
  auto r = testlib::run({"/usr/bin/python3", PEER_PY, "winhost", "CORP\\alice", kPassword}, "",
                        {{"OPENSSL_CONF", OPENSSL_LEGACY_CONF}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "ACME 1.2\n"
            "0 12\n"
            "1 30\n"
            "_Total 21\n")
      << r.err;
}

// A domain account by Kerberos: every document as the COM path's, over HTTP (encrypted) and HTTPS,
// for each way of naming the account; two tickets from the KDC per run, no NTLM token reaches the
// host and no credential cache is written.
TEST_F(KerberosHost, EveryDocumentOverKerberosAndNoCacheOnDisk) {
  Host& h = host("winhost");
  const std::string ca = path("ca.pem");
  struct Way {
    std::string address, user;
    std::vector<std::string> extra;
  } ways[] = {
      {"winhost", "alice@wsman.test", {}},
      {"winhost?auth=kerberos", "WSMAN.TEST\\alice", {}},
      {"winhost", "CORP\\alice", {}},  // a NetBIOS domain: the default realm
      {"https://winhost", "alice@WSMAN.TEST", {"-winrm-ca", ca}},
      {"https://winhost/wsman?auth=kerberos", "alice@WSMAN.TEST", {"-winrm-ca", ca}},
  };
  int ntlm = count(h.server->out(), "token ntlm");
  for (const char* metric : kMetrics) {
    std::string want = comDocument(metric);
    for (const auto& w : ways) {
      int kerberos = count(h.server->out(), "token kerberos"), issued = kdcLog(": ISSUE: ");
      auto r = probe(metric, w.address, w.user, kPassword, w.extra);
      EXPECT_EQ(r.code, 0) << metric << " " << w.address << ": " << r.out << r.err;
      EXPECT_EQ(r.out, want + "\n") << metric << " " << w.address;
      EXPECT_EQ(events(h, "token kerberos", kerberos + 1) - kerberos, 1) << metric << " " << w.address;
      // The KDC is asked once for each ticket: the account's and the host's.
      EXPECT_EQ(kdcLog(": ISSUE: ") - issued, 2) << metric << " " << w.address;
    }
  }
  EXPECT_EQ(count(h.server->out(), "token ntlm"), ntlm);
  EXPECT_NE(count(h.server->out(), "authenticated alice@WSMAN.TEST"), 0);
  EXPECT_TRUE(noCacheOnDisk());
}

// The test realms as a client we did not write sees them: MIT's kinit.
TEST_F(KerberosHost, KinitSeesTheRealms) {
  struct Case {
    std::string principal, password;
    int code;
    std::string err;
  } cases[] = {
      {"alice@WSMAN.TEST", kPassword, 0, ""},
      {"alice@WSMAN.TEST", "wrong", 1, "Password incorrect"},
      {"mallory@WSMAN.TEST", kPassword, 1, "not found in Kerberos database"},
      {"carol@SKEW.TEST", kPassword, 1, "Clock skew too great"},
  };
  for (const auto& c : cases) {
    auto r = testlib::run({TEST_TOOLS_DIR "/krb5-user/usr/bin/kinit", c.principal}, c.password + "\n",
                          {{"KRB5CCNAME", "MEMORY:kinit"}});
    EXPECT_EQ(r.code, c.code) << c.principal << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.principal << ": " << r.err;
  }
}

// What the KDC says about the account is the answer: no NTLM after it, one failed
// pre-authentication for a wrong password (a second try would count twice against a lockout).
TEST_F(KerberosHost, TheKdcsVerdictIsFinal) {
  Host& h = host("winhost");
  struct Case {
    std::string address, user, password, error;
    int preauthFailures;
  } cases[] = {
      {"winhost", "WSMAN.TEST\\alice", "wrong",
       "Kerberos: pre-authentication failed for alice@WSMAN.TEST (a wrong password)", 1},
      {"winhost?auth=kerberos", "alice@WSMAN.TEST", "wrong",
       "Kerberos: pre-authentication failed for alice@WSMAN.TEST (a wrong password)", 1},
      {"winhost", "mallory@WSMAN.TEST", kPassword,
       "Kerberos: the KDC of realm WSMAN.TEST knows no account mallory@WSMAN.TEST (unknown principal)", 0},
      {"winhost", "carol@SKEW.TEST", kPassword,
       "Kerberos: clock skew too great between this host and the KDC of realm SKEW.TEST or the host (set the time "
       "in sync)",
       0},
  };
  for (const auto& c : cases) {
    int ntlm = count(h.server->out(), "token ntlm"), kerberos = count(h.server->out(), "token kerberos");
    int failed = kdcLog("PREAUTH_FAILED");
    auto r = probe("WIN_CPU_METRICS", c.address, c.user, c.password);
    EXPECT_EQ(r.code, 1) << c.user;
    EXPECT_EQ(r.out, "error collecting metrics: WS-Management winhost:5985: " + c.error) << c.user;
    EXPECT_EQ(kdcLog("PREAUTH_FAILED") - failed, c.preauthFailures) << c.user;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count(h.server->out(), "token ntlm"), ntlm) << c.user;
    EXPECT_EQ(count(h.server->out(), "token kerberos"), kerberos) << c.user;
  }
  EXPECT_TRUE(noCacheOnDisk());
}

// Where Kerberos cannot be tried (a host by its address, a local account, an explicit NTLM, a host
// without Kerberos), NTLM answers; where Kerberos was asked for, the reason is the error.
TEST_F(KerberosHost, NtlmWhereKerberosCannotBeTried) {
  std::string want = comDocument("WIN_CPU_METRICS") + "\n";
  struct Case {
    std::string host, address, user, out;
    int kerberosTokens, ntlmTokens;
  } cases[] = {
      {"winhost", "127.0.0.2", "WSMAN.TEST\\alice", want, 0, 1},
      {"winhost", "winhost?auth=ntlm", "WSMAN.TEST\\alice", want, 0, 1},
      {"winhost", "winhost", "alice", want, 0, 1},
      // The closing host speaks no Kerberos: it refuses the SPNEGO token, and NTLM follows.
      {"closer", "closer", "WSMAN.TEST\\alice", want, 1, 1},
      {"closer", "closer?auth=kerberos", "WSMAN.TEST\\alice",
       "error collecting metrics: WS-Management closer:5985: Kerberos: the host refused the ticket or speaks no "
       "Kerberos",
       1, 0},
      // The KDC answered about the host: no NTLM after it either.
      {"pager", "pager", "WSMAN.TEST\\alice",
       "error collecting metrics: WS-Management pager:5985: Kerberos: the KDC of realm WSMAN.TEST knows no service "
       "principal for the host (unknown SPN)",
       0, 0},
      // A host that does not prove itself: no data from it, and no NTLM after its acceptance.
      {"nomutual", "nomutual", "WSMAN.TEST\\alice",
       "error collecting metrics: WS-Management nomutual:5985: Kerberos: the host did not authenticate itself (no "
       "mutual authentication)",
       1, 0},
      {"winhost", "127.0.0.2?auth=kerberos", "WSMAN.TEST\\alice",
       "error collecting metrics: WS-Management 127.0.0.2:5985: Kerberos: the host is given by its address, not "
       "its "
       "name",
       0, 0},
  };
  for (const auto& c : cases) {
    Host& h = host(c.host);
    int ntlm = count(h.server->out(), "token ntlm"), kerberos = count(h.server->out(), "token kerberos");
    auto r = probe("WIN_CPU_METRICS", c.address, c.user);
    EXPECT_EQ(r.out, c.out) << c.address << " " << c.user << ": " << r.err;
    EXPECT_EQ(events(h, "token ntlm", ntlm + c.ntlmTokens) - ntlm, c.ntlmTokens) << c.address;
    EXPECT_EQ(events(h, "token kerberos", kerberos + c.kerberosTokens) - kerberos, c.kerberosTokens) << c.address;
  }
}

// A KDC that never answers: given up within the bound, then NTLM; forced, its error.
TEST_F(KerberosHost, ASilentKdcIsGivenUpThenNtlm) {
  Host& h = host("winhost");
  int ntlm = count(h.server->out(), "token ntlm");
  auto start = std::chrono::steady_clock::now();
  auto r = probe("WIN_CPU_METRICS", "winhost", "SILENT.TEST\\bob");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s + testlib::bound(5s));
  EXPECT_EQ(r.out, comDocument("WIN_CPU_METRICS") + "\n") << r.err;
  EXPECT_EQ(events(h, "token ntlm", ntlm + 1) - ntlm, 1);
  start = std::chrono::steady_clock::now();
  r = probe("WIN_CPU_METRICS", "winhost?auth=kerberos", "SILENT.TEST\\bob");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s + testlib::bound(5s));
  EXPECT_EQ(r.out,
            "error collecting metrics: WS-Management winhost:5985: Kerberos: no KDC of realm SILENT.TEST answered");
}

// KDCs whose retries outlast the bound: wmifacts gives them up at 30 s, and NTLM answers the
// inventory on the same run.
TEST_F(KerberosHost, KdcsPastTheBoundAreGivenUpAtThirtySeconds) {
  Host& h = host("winhost");
  int ntlm = count(h.server->out(), "token ntlm");
  auto start = std::chrono::steady_clock::now();
  auto r = probe("WIN_RETRIEVE_HOST_INFO", "winhost", "MANY.TEST\\bob");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 30s);
  EXPECT_LT(took, 30s + testlib::bound(5s));
  EXPECT_EQ(r.out, comDocument("WIN_RETRIEVE_HOST_INFO") + "\n") << r.err;
  EXPECT_EQ(events(h, "token ntlm", ntlm + 1) - ntlm, 1);
}

// The same with the bound shortened in this process: the error when Kerberos was asked for, NTLM
// otherwise, each within the bound.
TEST_F(KerberosHost, AShorterKdcBoundHolds) {
  wmifacts::setKdcBound(2s);
  Host& h = host("winhost");
  struct Case {
    std::string address, error;
    int ntlmTokens;
  } cases[] = {
      {"winhost", "", 1},
      {"winhost?auth=kerberos", "WS-Management winhost:5985: Kerberos: no KDC of realm MANY.TEST answered", 0},
  };
  for (const auto& c : cases) {
    int ntlm = count(h.server->out(), "token ntlm"), kerberos = count(h.server->out(), "token kerberos");
    std::string u = "MANY.TEST\\bob", p = kPassword;
    wmifacts::Connect conn{&c.address, &u, &p, nullptr};
    std::vector<std::unique_ptr<wmifacts::QueryPhysicalMemoryResult>> mem;
    auto start = std::chrono::steady_clock::now();
    auto st = wmifacts::retrieveResult(&conn, wmifacts::kPhysicalMemoryQuery, mem);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 2s) << c.address;
    EXPECT_LT(took, 2s + testlib::bound(3s)) << c.address;
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_EQ(mem.size(), 2u);
    } else {
      ASSERT_FALSE(st) << c.address;
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(events(h, "token ntlm", ntlm + c.ntlmTokens) - ntlm, c.ntlmTokens) << c.address;
    EXPECT_EQ(count(h.server->out(), "token kerberos"), kerberos) << c.address;
  }
}

// Over Kerberos as over NTLM, a reply that is not sealed or does not unwrap is an error, never data.
class KerberosRogueReply : public KerberosHost,
                           public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(KerberosRogueReply, IsAnError) {
  auto [mode, error] = GetParam();
  std::string h = "winhost?auth=kerberos", u = "alice@WSMAN.TEST", p = kPassword;
  wmifacts::Connect c{&h, &u, &p, nullptr};
  std::vector<std::unique_ptr<NameRec>> out;
  auto st = wmifacts::retrieveResult(&c, std::string("SELECT Name FROM Rogue_") + mode, out);
  ASSERT_FALSE(st) << mode;
  EXPECT_EQ(st.error().message().rfind(std::string("WS-Management winhost:5985: ") + error, 0), 0u)
      << st.error().message();
  EXPECT_TRUE(out.empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, KerberosRogueReply,
                         ::testing::Values(std::pair{"plain", "the reply is not encrypted"},
                                           std::pair{"flip", "Kerberos: the reply does not unwrap: "},
                                           std::pair{"length", "malformed encrypted reply: signature length"}),
                         [](const auto& info) { return std::string(info.param.first); });

// Through a Linux agent: the inventory and every metric by Kerberos over HTTP and HTTPS, what it
// answers when the probe prints the COM path's documents for the same data (a stub probe there).
TEST_F(KerberosHost, TheAgentAnswersByKerberos) {
  auto com = comPathAgent();
  testlib::Agent agent({"-winrm-ca", path("ca.pem")});
  Host& h = host("winhost");
  int ntlm = count(h.server->out(), "token ntlm"), kerberos = count(h.server->out(), "token kerberos");
  for (const std::string address : {"winhost", "https://winhost"}) {
    for (int kind : kAgentKinds) {
      std::string want, got;
      ASSERT_TRUE(callAgent(com->agent(), address, kind, "alice@WSMAN.TEST", kPassword, &want).ok()) << kind;
      auto st = callAgent(agent, address, kind, "alice@WSMAN.TEST", kPassword, &got);
      ASSERT_TRUE(st.ok()) << address << " " << kind << ": " << st.error_message();
      EXPECT_EQ(got, want) << address << " " << kind;
    }
  }
  EXPECT_EQ(events(h, "token kerberos", kerberos + 10) - kerberos, 10);
  EXPECT_EQ(count(h.server->out(), "token ntlm"), ntlm);
  EXPECT_TRUE(noCacheOnDisk());
}

// The whole run ends within its limit (the program's is 150 s; a client of a short one here):
// against a host that never answers, in the connect; against a slow one, between queries of the
// inventory. What the limit cut is its error, on the steps it left.
TEST_F(WsmanHost, TheRunEndsWithinItsLimit) {
  struct Case {
    const char* host;
    std::chrono::milliseconds limit;
    int cut;  // the least number of steps the limit cut
  } cases[] = {{"silent", 2000ms, 9}, {"slow", 1500ms, 1}};
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto client = wmifacts::makeWsmanClient(c.limit);
    std::string h = c.host, u = "CORP\\alice", p = kPassword;
    wmifacts::Connect conn{&h, &u, &p, client.get()};
    std::string doc = common::encodeHostInfo(wmifacts::hostInfoOf(wmifacts::RetrieveWindowsStatus(&conn)));
    auto took = std::chrono::steady_clock::now() - start;
    // Not much before the limit either (libcurl's timers count whole milliseconds).
    EXPECT_GE(took, c.limit - 50ms) << c.host;
    EXPECT_LT(took, c.limit + testlib::bound(3s)) << c.host;
    EXPECT_GE(count(doc, "WS-Management " + h + ":5985: the run's time limit ran out"), c.cut)
        << c.host << ": " << doc;
  }
}

// A query that stops early releases the enumeration the host keeps for it: at a row the mapping
// refuses, and where its replies pass the cap (one item a page: both stop mid-enumeration). A query
// read to its end has nothing to release.
TEST_F(WsmanHost, AQueryThatStopsEarlyReleasesItsEnumeration) {
  Host& pager = host("pager");
  std::string h = "pager", u = "CORP\\alice", p = kPassword;
  wmifacts::Connect c{&h, &u, &p, nullptr};
  struct Case {
    const char* wql;
    std::string error;
    int releases;
  } cases[] = {
      {"SELECT Capacity FROM Broken_PhysicalMemory", "strconv.ParseUint: parsing \"many\": invalid syntax", 1},
      {"SELECT Capacity FROM Rogue_bulk",
       "WS-Management pager:5985: the replies to one query are larger than 16 MiB", 1},
      {"SELECT Capacity FROM Win32_PhysicalMemory", "", 0},
  };
  for (const auto& q : cases) {
    int released = count(pager.server->out(), "release ");
    std::vector<std::unique_ptr<wmifacts::QueryPhysicalMemoryResult>> rows;
    auto st = wmifacts::retrieveResult(&c, q.wql, rows);
    EXPECT_EQ(st ? "" : st.error().message(), q.error) << q.wql;
    EXPECT_EQ(rows.empty(), !q.error.empty()) << q.wql;
    EXPECT_EQ(events(pager, "release open", released + q.releases) - released, q.releases) << q.wql;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count(pager.server->out(), "release ") - released, q.releases) << q.wql;
  }
}

// Each way of naming an account that -u takes authenticates by NTLM, and its password is checked;
// a long password reaches it whole.
TEST_F(WsmanHost, EveryAccountFormAuthenticates) {
  Host& h = host("winhost");
  const std::string want = comDocument("WIN_CPU_METRICS") + "\n";
  struct Case {
    std::string user, address;
    std::string authenticated;  // as the host's NTLM names the account
    std::string password = kPassword;
  } cases[] = {
      {"CORP\\alice", "winhost", "CORP\\alice"},
      {"alice@corp.example", "winhost", "\\alice@corp.example"},  // no domain: the name is the whole text
      {"alice", "winhost", "alice"},
      {"alice@corp.example", "https://winhost", "\\alice@corp.example"},
      {"alice", "https://winhost", "alice"},
      {"CORP\\long", "winhost", "CORP\\long", kLongPassword},
  };
  for (const auto& c : cases) {
    int auths = count(h.server->out(), "authenticated " + c.authenticated + "\n");
    auto r = probe("WIN_CPU_METRICS", c.address, c.user, c.password, {"-winrm-ca", path("ca.pem")});
    EXPECT_EQ(r.out, want) << c.user << " " << c.address << ": " << r.err;
    EXPECT_EQ(events(h, "authenticated " + c.authenticated + "\n", auths + 1) - auths, 1) << c.user;
    r = probe("WIN_CPU_METRICS", c.address, c.user, "wrong", {"-winrm-ca", path("ca.pem")});
    EXPECT_EQ(r.code, 1) << c.user;
    EXPECT_NE(r.out.find(": access denied for " + c.user), std::string::npos) << c.user << ": " << r.out;
  }
}

// The table's named rows, what WS-Management cannot carry as COM does: each served in place of its
// query's rows by a host of its own, the inventory holds the parts the row names; without a "com"
// of its own, the COM path's document is the same to the byte.
TEST_F(WsmanHost, EachNamedRowGivesItsOwnDocument) {
  std::ifstream in(kFixture);
  const nlohmann::json table = nlohmann::json::parse(in);
  ASSERT_FALSE(table["named"].empty());
  for (const auto& [name, row] : table["named"].items()) {
    nlohmann::json variant = table;
    variant.erase("named");
    variant["queries"][row["query"].get<std::string>()]["rows"] = row["rows"];
    write("variant.json", variant.dump());
    testlib::Child server(
        {"/usr/bin/python3", SERVER_PY, "--address", "127.0.0.12", "--data", path("variant.json")},
        {{"NTLM_USER_FILE", path("users")}});
    ASSERT_TRUE(server.waitForOutput("listening", 20s)) << server.err();
    auto r = probe("WIN_RETRIEVE_HOST_INFO", "variant");
    ASSERT_EQ(r.code, 0) << name << ": " << r.out;
    auto doc = nlohmann::json::parse(r.out);
    for (const auto& [key, want] : row["wsman"].items()) EXPECT_EQ(doc[key], want) << name << ": " << key;
    if (!row.contains("com")) {
      EXPECT_EQ(r.out, comDocument("WIN_RETRIEVE_HOST_INFO", path("variant.json")) + "\n") << name;
    }
  }
}

}  // namespace
