// The stored command-line cases, each run by the real binary and compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process.h"
#include "scratch.h"

namespace {

// --- Stored cases: tests/cli/<case>/ holds the arguments (one per line) in `args`, or in several
// files `args.*` that must all give the same result; optional `stdin` and `status`; the expected
// stdout byte for byte; the files before the run and, where they change, after it.

std::vector<std::string> StoredCases() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(SPLICANT_CLI_CASES)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class StoredCase : public ScratchTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(StoredCase, OutputStatusAndFilesMatch) {
  const fs::path c = fs::path(SPLICANT_CLI_CASES) / GetParam();
  std::vector<fs::path> arg_files;
  for (const auto& entry : fs::directory_iterator(c)) {
    std::string name = entry.path().filename().string();
    if (name == "args" || name.rfind("args.", 0) == 0)
      arg_files.push_back(entry.path());
  }
  std::sort(arg_files.begin(), arg_files.end());
  ASSERT_FALSE(arg_files.empty()) << c << " has no args";
  const fs::path after = fs::exists(c / "after") ? c / "after" : c / "before";
  int want_status = fs::exists(c / "status") ? std::stoi(ReadFile(c / "status")) : 0;

  for (const fs::path& arg_file : arg_files) {
    SCOPED_TRACE(arg_file.filename().string());
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    if (fs::exists(c / "before"))
      fs::copy(c / "before", dir_, fs::copy_options::recursive);
    Result r = RunTool(OptionsIn(dir_, Lines(ReadFile(arg_file))), ReadFile(c / "stdin"));
    EXPECT_EQ(r.out, ReadFile(c / "stdout"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, want_status);
    EXPECT_TRUE(Tree(dir_) == Tree(after)) << "files differ from " << after;
  }
}

INSTANTIATE_TEST_SUITE_P(Cli, StoredCase, ::testing::ValuesIn(StoredCases()),
                         [](const ::testing::TestParamInfo<std::string>& param_info) {
                           std::string name = param_info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
