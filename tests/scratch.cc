#include "scratch.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir))
    return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), dir).string()] = ReadFile(entry.path());
  }
  return files;
}

void ScratchTest::SetUp() {
  char tmpl[] = "/tmp/splicant-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  chmod(tmpl, 0777);
}

void ScratchTest::TearDown() {
  std::error_code ignored;
  fs::permissions(dir_, fs::perms::all, ignored);
  fs::remove_all(dir_, ignored);
}
