#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "velkor/remote/config.h"

namespace velkor::remote {
namespace {

common::Error bad(const std::string& file, const std::string& module, const std::string& key,
                  const std::string& why) {
  std::string at = file + ": ";
  if (!module.empty()) at += "module " + module + ": ";
  if (!key.empty()) at += key + ": ";
  return common::Error::msg("probe config " + at + why);
}

common::Result<std::string> scalar(const YAML::Node& n) {
  if (!n.IsScalar()) return common::Error::msg("not a single value");
  return n.Scalar();
}

common::Result<Module> readModule(const std::string& file, const std::string& name, const YAML::Node& node) {
  Module m;
  m.name = name;
  m.figures = {figureKind("disks"), figureKind("cpu"), figureKind("memory")};
  if (!node.IsMap()) return bad(file, name, "", "not a mapping of keys");
  static const std::set<std::string> kKeys = {"user",    "password_file", "transport",      "ca_file",
                                              "figures", "timeout",       "allowed_targets"};
  for (const auto& kv : node) {
    const std::string key = kv.first.as<std::string>();
    if (!kKeys.count(key)) return bad(file, name, key, "unknown key");
  }
  for (const char* key : {"user", "password_file", "transport", "allowed_targets"})
    if (!node[key]) return bad(file, name, key, "missing");
  auto text = [&](const char* key) -> common::Result<std::string> {
    auto v = scalar(node[key]);
    if (!v) return bad(file, name, key, v.error().message());
    if (v->empty()) return bad(file, name, key, "empty");
    return v;
  };
  auto user = text("user");
  if (!user) return user.error();
  m.user = *user;
  auto pwFile = text("password_file");
  if (!pwFile) return pwFile.error();
  auto pw = readPasswordFile(*pwFile);
  if (!pw) return bad(file, name, "password_file", pw.error().message());
  m.password = *pw;
  auto transport = text("transport");
  if (!transport) return transport.error();
  if (transport->find("{target}") == std::string::npos) return bad(file, name, "transport", "no {target} in it");
  m.transport = *transport;
  if (node["ca_file"]) {
    auto ca = text("ca_file");
    if (!ca) return ca.error();
    if (access(ca->c_str(), R_OK) != 0) return bad(file, name, "ca_file", *ca + ": " + std::strerror(errno));
    m.caFile = *ca;
  }
  if (node["figures"]) {
    const YAML::Node& f = node["figures"];
    if (!f.IsSequence() || f.size() == 0) return bad(file, name, "figures", "not a list of figures");
    m.figures.clear();
    for (const auto& item : f) {
      auto v = scalar(item);
      const common::MetricKind* kind = v ? figureKind(*v) : nullptr;
      if (!kind) return bad(file, name, "figures", "not one of disks, cpu, memory, load: " + (v ? *v : "a list"));
      if (std::find(m.figures.begin(), m.figures.end(), kind) == m.figures.end()) m.figures.push_back(kind);
    }
  }
  if (node["timeout"]) {
    auto t = text("timeout");
    if (!t) return t.error();
    auto d = parseGoDuration(*t);
    if (!d || d->count() <= 0) return bad(file, name, "timeout", "not a positive duration: " + *t);
    m.timeout = *d;
  }
  const YAML::Node& allowed = node["allowed_targets"];
  if (!allowed.IsSequence() || allowed.size() == 0) return bad(file, name, "allowed_targets", "not a list");
  for (const auto& item : allowed) {
    auto v = scalar(item);
    if (!v) return bad(file, name, "allowed_targets", v.error().message());
    if (auto added = m.allowed.add(*v); !added) return bad(file, name, "allowed_targets", added.error().message());
  }
  return m;
}

}  // namespace

common::Result<std::string> readPasswordFile(const std::string& file) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Error::msg("password file " + file + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return common::Error::msg("password file " + file + ": not a regular file");
  }
  if (st.st_mode & 077) {
    close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return common::Error::msg("password file " + file + " has mode " + mode +
                              ": a group or other permission bit is set (chmod 600 it)");
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
  else if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return common::Error::msg("password file " + file + ": empty");
  return text;
}

common::Result<ProbeConfig> loadProbeConfig(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return bad(file, "", "", std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  YAML::Node root;
  try {
    root = YAML::Load(text.str());
  } catch (const YAML::Exception& e) {
    return bad(file, "", "", "not YAML: " + e.msg + " at line " + std::to_string(e.mark.line + 1));
  }
  ProbeConfig config;
  try {
    if (!root.IsMap()) return bad(file, "", "", "not a mapping with the key modules");
    for (const auto& kv : root) {
      const std::string key = kv.first.as<std::string>();
      if (key != "modules") return bad(file, "", key, "unknown key");
    }
    const YAML::Node& modules = root["modules"];
    if (!modules || !modules.IsMap() || modules.size() == 0)
      return bad(file, "", "modules", "not a mapping of modules");
    for (const auto& kv : modules) {
      const std::string name = kv.first.as<std::string>();
      auto m = readModule(file, name, kv.second);
      if (!m) return m.error();
      config.modules.emplace(name, std::move(*m));
    }
  } catch (const YAML::Exception& e) {
    return bad(file, "", "", e.msg);
  }
  return config;
}

}  // namespace velkor::remote
