#pragma once
// Running hostfacts on a fake system tree: the fixture roots, or a scratch copy of one that a
// test breaks on purpose.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "process.h"

namespace hostfacts_test {

inline const std::string bin = HOSTFACTS_BIN;

inline std::filesystem::path fixture(const std::string& name) { return std::filesystem::path(FIXTURES_DIR) / name; }

inline std::map<std::string, std::string> rootsOf(const std::filesystem::path& tree) {
  return {{"HOST_PROC", (tree / "proc").string()},
          {"HOST_SYS", (tree / "sys").string()},
          {"HOST_ETC", (tree / "etc").string()},
          {"HOST_DEV", (tree / "dev").string()}};
}

inline testlib::RunResult runOn(const std::filesystem::path& tree, const std::vector<std::string>& args) {
  std::vector<std::string> argv{bin};
  argv.insert(argv.end(), args.begin(), args.end());
  return testlib::run(argv, "", rootsOf(tree));
}

// A private copy of a fixture tree, removed at the end of the test.
class ScratchTree {
 public:
  explicit ScratchTree(const std::string& fixtureName) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hostfacts-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    std::filesystem::copy(fixture(fixtureName), dir_,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  }
  ~ScratchTree() { std::filesystem::remove_all(dir_); }
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  std::filesystem::path operator/(const std::string& rel) const { return dir_ / rel; }
  void write(const std::string& rel, const std::string& content) const;
  void remove(const std::string& rel) const { std::filesystem::remove(dir_ / rel); }

 private:
  std::filesystem::path dir_;
};

inline void ScratchTree::write(const std::string& rel, const std::string& content) const {
  std::filesystem::create_directories((dir_ / rel).parent_path());
  FILE* f = std::fopen((dir_ / rel).c_str(), "w");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

}  // namespace hostfacts_test
