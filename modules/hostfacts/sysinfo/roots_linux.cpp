#include "hostfacts/sysinfo/roots.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"

namespace hostfacts::sysinfo {

namespace {

std::string under(const char* env, const char* def, std::string_view rel) {
  const char* v = std::getenv(env);
  std::string root = (v != nullptr && *v != '\0') ? v : def;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty()) return root;
  if (root != "/") root += '/';
  root.append(rel);
  return root;
}

}  // namespace

std::string hostProc(std::string_view rel) { return under("HOST_PROC", "/proc", rel); }
std::string hostSys(std::string_view rel) { return under("HOST_SYS", "/sys", rel); }
std::string hostEtc(std::string_view rel) { return under("HOST_ETC", "/etc", rel); }
std::string hostDev(std::string_view rel) { return under("HOST_DEV", "/dev", rel); }

common::Result<std::string> readFile(const std::string& path) {
  // A root may be a container's mount that nobody vouches for: a FIFO or a device in place of a
  // table would block or never end. Without blocking at open, only regular files are read, and only
  // so far; no table of the kernel comes near the bound.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return common::Error::path("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return common::Error::path("open", path, EINVAL);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return common::Error::path("read", path, err);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return common::Error::path("read", path, EFBIG);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

common::Result<std::string> readFirstLine(const std::string& path) {
  auto content = readFile(path);
  if (!content) return content.error();
  return std::string(firstLine(*content));
}

std::string_view firstLine(std::string_view text) { return common::trimSpace(text.substr(0, text.find('\n'))); }

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace hostfacts::sysinfo
