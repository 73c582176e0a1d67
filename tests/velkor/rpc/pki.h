#pragma once
// Certificates for tests, made by openssl in a folder of the test's own: CAs, and server and client
// certificates signed by them. A server certificate names 127.0.0.1 and localhost.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "process.h"

namespace testlib {

class Pki {
 public:
  Pki() {
    char tmpl[] = "/tmp/velkor-pki.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Pki() { std::filesystem::remove_all(dir_); }
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // name.pem and name.key: a self-signed CA.
  void ca(const std::string& name) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "30",
             "-subj", "/CN=" + name, "-keyout", path(name + ".key"), "-out", path(name + ".pem")});
  }
  // name.pem and name.key, signed by the CA `by`; a server certificate carries the names callers use.
  void server(const std::string& name, const std::string& by) { leaf(name, by, true); }
  void client(const std::string& name, const std::string& by) { leaf(name, by, false); }

  static std::string read(const std::string& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string pem(const std::string& name) const { return read(path(name + ".pem")); }
  std::string key(const std::string& name) const { return read(path(name + ".key")); }

 private:
  void leaf(const std::string& name, const std::string& by, bool isServer) {
    std::vector<std::string> req = {"req",
                                    "-newkey",
                                    "ec",
                                    "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1",
                                    "-nodes",
                                    "-subj",
                                    "/CN=" + name,
                                    "-keyout",
                                    path(name + ".key"),
                                    "-out",
                                    path(name + ".csr")};
    if (isServer) req.insert(req.end(), {"-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    openssl(req);
    openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path(by + ".pem"), "-CAkey", path(by + ".key"),
             "-CAcreateserial", "-days", "30", "-copy_extensions", "copy", "-out", path(name + ".pem")});
  }
  static void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto r = run(args);
    if (r.code != 0) throw std::runtime_error("openssl " + args[1] + " failed: " + r.err);
  }

  std::string dir_;
};

}  // namespace testlib
