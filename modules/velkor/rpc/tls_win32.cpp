// On Windows gRPC reads the files given itself; they are checked at start only.

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "velkor/rpc/tls.h"

namespace velkor {

common::Result<std::string> readTlsFile(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::is_directory(status)) return common::Error::path("read", path, EISDIR);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    return common::Error::msg("read " + path + ": not a regular file");
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return common::Error::path("open", path, errno);
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() <= kMaxTlsFileBytes) out.append(buf, n);
  const int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err) return common::Error::path("read", path, err);
  if (out.size() > kMaxTlsFileBytes)
    return common::Error::msg("read " + path + ": larger than " + std::to_string(kMaxTlsFileBytes) + " bytes");
  if (out.empty()) return common::Error::msg("read " + path + ": the file is empty");
  return out;
}

TlsFiles watchedTlsFiles(const TlsFiles& files, const TlsPem&, unsigned, TlsReport) { return files; }

}  // namespace velkor
