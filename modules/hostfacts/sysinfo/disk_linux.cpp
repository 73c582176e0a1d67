#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/statfs.h>
#include <unistd.h>
#include <utility>

#include "common/text.h"
#include "hostfacts/sysinfo/disk.h"
#include "hostfacts/sysinfo/roots.h"

namespace hostfacts::sysinfo {

namespace {

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return "";
  return buf;
}

// /dev/mapper/NAME is a link to the device node (../dm-0); report the node, as /dev/... even
// when the device tree is read from another root.
std::string resolveMapper(const std::string& device) {
  std::string target = realPath(hostDev(device.substr(5)));
  if (target.empty()) return device;
  std::string root = realPath(hostDev());
  if (!root.empty() && root != "/" && common::startsWith(target, root + "/"))
    return "/dev" + target.substr(root.size());
  return target;
}

// /dev/root names no node; the block device of the mount's MAJOR:MINOR does.
std::string resolveRoot(const std::string& device, std::string_view majorMinor) {
  char buf[PATH_MAX];
  std::string link = hostSys("dev/block/" + std::string(majorMinor));
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return device;
  std::string_view target(buf, static_cast<size_t>(n));
  std::string_view base = target.substr(target.rfind('/') + 1);
  if (base.empty()) return device;
  return "/dev/" + std::string(base);
}

}  // namespace

std::string unescapeMountPath(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string> parseDeviceFsTypes(std::string_view filesystems) {
  std::vector<std::string> out;
  for (const std::string& line : common::split(filesystems, "\n")) {
    auto f = fields(line);
    if (f.size() == 1) out.emplace_back(f[0]);
  }
  // zfs pools are backed by devices, yet the module registers the type as nodev.
  out.emplace_back("zfs");
  return out;
}

common::Result<std::vector<Mount>> parseMountInfo(std::string_view mountinfo, std::string_view source,
                                                  const std::vector<std::string>& deviceFsTypes) {
  std::vector<Mount> out;
  for (const std::string& line : common::split(mountinfo, "\n")) {
    if (common::trimSpace(line).empty()) continue;
    // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS
    size_t sep = line.find(" - ");
    auto head = fields(std::string_view(line).substr(0, sep));
    std::vector<std::string_view> tail;
    if (sep != std::string::npos) tail = fields(std::string_view(line).substr(sep + 3));
    if (head.size() < 6 || tail.size() < 2)
      return common::Error::msg("invalid line in " + std::string(source) + ": " + line);
    Mount m;
    Partition& p = m.partition;
    p.fstype = tail[0];
    p.device = tail[1];
    if (p.device == "none") continue;
    bool deviceBacked = false;
    for (const std::string& t : deviceFsTypes) deviceBacked = deviceBacked || t == p.fstype;
    if (!deviceBacked) continue;
    p.mountpoint = unescapeMountPath(head[4]);
    p.opts = head[5];
    if (head[3] != "/") p.opts = p.opts.empty() ? "bind" : "bind," + p.opts;
    m.majorMinor = head[2];
    out.push_back(std::move(m));
  }
  return out;
}

common::Result<std::vector<Partition>> partitions() {
  const std::string file = hostProc("1/mountinfo");
  auto mountinfo = readFile(file);
  if (!mountinfo) return mountinfo.error();
  auto filesystems = readFile(hostProc("filesystems"));
  if (!filesystems) return filesystems.error();
  auto mounts = parseMountInfo(*mountinfo, file, parseDeviceFsTypes(*filesystems));
  if (!mounts) return mounts.error();
  std::vector<Partition> out;
  for (Mount& m : *mounts) {
    Partition& p = m.partition;
    if (common::startsWith(p.device, "/dev/mapper/")) p.device = resolveMapper(p.device);
    if (p.device == "/dev/root") p.device = resolveRoot(p.device, m.majorMinor);
    out.push_back(std::move(p));
  }
  return out;
}

common::Result<Usage> usage(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return common::Error::errnum(errno);
  uint64_t bsize = st.f_frsize != 0 ? static_cast<uint64_t>(st.f_frsize) : static_cast<uint64_t>(st.f_bsize);
  Usage u;
  u.path = path;
  u.fstype = fsTypeName(static_cast<uint32_t>(st.f_type));
  u.total = st.f_blocks * bsize;
  u.free = st.f_bavail * bsize;
  u.inodesTotal = st.f_files;
  u.inodesFree = st.f_ffree;
  if (u.inodesTotal < u.inodesFree) return u;
  u.used = (st.f_blocks - st.f_bfree) * bsize;
  u.usedPercent = u.used + u.free == 0 ? 0
                                       : static_cast<double>(u.used) / static_cast<double>(u.used + u.free) * 100;
  u.inodesUsed = u.inodesTotal - u.inodesFree;
  u.inodesUsedPercent = u.inodesTotal == 0
                            ? 0
                            : static_cast<double>(u.inodesUsed) / static_cast<double>(u.inodesTotal) * 100;
  return u;
}

std::string_view fsTypeName(uint32_t magic) {
  static const std::pair<uint32_t, std::string_view> names[] = {
      {0xEF53, "ext2/ext3"},      {0xEF51, "ext2"},        {0x137D, "ext"},
      {0x58465342, "xfs"},        {0x9123683E, "btrfs"},   {0x01021994, "tmpfs"},
      {0x858458F6, "ramfs"},      {0x2FC12FC1, "zfs"},     {0x73717368, "squashfs"},
      {0xE0F5E1E2, "erofs"},      {0xF2F52010, "f2fs"},    {0x3153464A, "jfs"},
      {0x52654973, "reiserfs"},   {0x4D44, "msdos"},       {0x2011BAB0, "exfat"},
      {0x5346544E, "ntfs"},       {0x65735546, "fuseblk"}, {0x65735543, "fusectl"},
      {0x9660, "isofs"},          {0x15013346, "udf"},     {0x4244, "hfs"},
      {0x482B, "hfsplus"},        {0x28CD3D45, "cramfs"},  {0x72B6, "jffs2"},
      {0x24051905, "ubifs"},      {0x01161970, "gfs2"},    {0x7461636F, "ocfs2"},
      {0x00C36400, "ceph"},       {0x6969, "nfs"},         {0xFF534D42, "cifs"},
      {0xFE534D42, "smb2"},       {0x517B, "smb"},         {0x794C7630, "overlayfs"},
      {0x9FA0, "proc"},           {0x62656572, "sysfs"},   {0x1373, "devfs"},
      {0x1CD1, "devpts"},         {0x27E0EB, "cgroup"},    {0x63677270, "cgroup2fs"},
      {0x958458F6, "hugetlbfs"},  {0x64626720, "debugfs"}, {0x74726163, "tracefs"},
      {0x73636673, "securityfs"}, {0xCAFE4A11, "bpf_fs"},  {0xDE5E81E4, "efivarfs"},
      {0x19800202, "mqueue"},     {0x6E736673, "nsfs"},    {0x42494E4D, "binfmt_misc"},
      {0x50495045, "pipefs"},     {0x534F434B, "sockfs"},  {0x62646576, "bdevfs"},
      {0x01021997, "v9fs"},       {0x5A3C69F0, "aafs"},    {0x6165676C, "pstorefs"},
  };
  for (auto& [m, n] : names)
    if (m == magic) return n;
  return "";
}

}  // namespace hostfacts::sysinfo
