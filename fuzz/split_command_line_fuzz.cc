// SplitCommandLine: never an empty argument and never a quote left in one; and a command line
// built by quoting known arguments splits back into exactly those arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"

namespace {

bool IsSeparator(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x01 && b <= 0x20;
}

void CheckShape(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.empty() || a.find('"') != std::string::npos)
      abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckShape(SplitCommandLine(input));

  // Cut the input at NUL bytes into arguments (no NUL can reach a command line), drop the quotes
  // from them, and join them again: quoted where they hold separators, and at times with an empty
  // quoted pair or a run of separators between them.
  std::vector<std::string> args;
  std::string line = "prog";
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i < input.size() && input[i] != '\0')
      continue;
    std::string arg;
    for (char c : input.substr(start, i - start)) {
      if (c != '"')
        arg += c;
    }
    start = i + 1;
    if (arg.empty())
      continue;
    bool has_separator = false;
    for (char c : arg)
      has_separator = has_separator || IsSeparator(c);
    unsigned char style = static_cast<unsigned char>(arg[0]);
    line += (style & 1) ? " \"\" " : "\t \r\n";
    line += (has_separator || (style & 2)) ? "\"" + arg + "\"" : arg;
    args.push_back(arg);
  }
  std::vector<std::string> split = SplitCommandLine(line);
  CheckShape(split);
  if (split.empty() || split[0] != "prog")
    abort();
  split.erase(split.begin());
  if (split != args)
    abort();
  return 0;
}
