// The files gRPC's certificate provider reads are the agent's own copies in memory (memfd), which
// only contents that passed the checks replace: a reload that finds an empty file, a directory, a
// device, a FIFO or a key of another certificate keeps what was served, where gRPC itself would
// abort or stop renewing.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "velkor/rpc/tls.h"

namespace velkor {
namespace {

common::Error tooLarge(const std::string& path) {
  return common::Error::msg("read " + path + ": larger than " + std::to_string(kMaxTlsFileBytes) + " bytes");
}

// A file in memory holding `text`; -1 if the system has none to give.
int memoryFile(const std::string& text) {
  const int fd = ::memfd_create("velkor-tls", MFD_CLOEXEC);
  if (fd < 0) return -1;
  for (size_t done = 0; done < text.size();) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return fd;
}

// One served file: a descriptor number whose file is replaced whole, at once (dup2), so that gRPC
// reading /proc/self/fd/N reads either the old contents or the new.
class Served {
 public:
  explicit Served(const std::string& text) : fd_(memoryFile(text)), text_(text) {}
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  bool valid() const { return fd_ >= 0; }
  void replace(const std::string& text) {
    if (text == text_ || fd_ < 0) return;
    const int next = memoryFile(text);
    if (next < 0) return;
    ::dup3(next, fd_, O_CLOEXEC);
    ::close(next);
    text_ = text;
  }

 private:
  int fd_;
  std::string text_;
};

}  // namespace

common::Result<std::string> readTlsFile(const std::string& path) {
  // A FIFO would block an open for reading until a writer came.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return common::Error::path("open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return common::Error::path("read", path, errno);
  if (S_ISDIR(st.st_mode)) return common::Error::path("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return common::Error::msg("read " + path + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxTlsFileBytes) return tooLarge(path);
  std::string out;
  char buf[8192];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Error::path("read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxTlsFileBytes) return tooLarge(path);  // it grew while read
  }
  if (out.empty()) return common::Error::msg("read " + path + ": the file is empty");
  return out;
}

TlsFiles watchedTlsFiles(const TlsFiles& files, const TlsPem& first, unsigned reloadSeconds, TlsReport report) {
  struct State {
    TlsFiles files;
    Served cert, key, ca;
    TlsReport report;
    bool bad;
  };
  // Lives as long as the process: gRPC's provider reads the files until the end.
  auto* s = new State{
      files, Served(first.cert), Served(first.key), Served(first.clientCa), std::move(report), first.cert.empty()};
  if (!s->cert.valid() || !s->key.valid() || !s->ca.valid()) return files;
  TlsFiles watched{s->cert.path(), s->key.path(), files.clientCa.empty() ? "" : s->ca.path()};
  // Twice as often as gRPC reads them: a replacement reaches it within one and a half of its periods.
  const auto every = std::chrono::milliseconds(500 * reloadSeconds);
  std::thread([s, every] {
    for (;;) {
      std::this_thread::sleep_for(every);
      auto pem = readTlsFiles(s->files);
      if (!pem) {
        if (!s->bad && s->report)
          s->report(true, pem.error().message() + "; the certificate served stays as it was");
        s->bad = true;
        continue;
      }
      // The key first: gRPC reads the key and then the certificate.
      s->key.replace(pem->key);
      s->cert.replace(pem->cert);
      s->ca.replace(pem->clientCa);
      if (s->bad && s->report) s->report(false, "tls: the certificate files are usable again; serving them");
      s->bad = false;
    }
  }).detach();
  return watched;
}

}  // namespace velkor
