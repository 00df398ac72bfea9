#include "command_line.h"

std::vector<std::string> SplitCommandLine(std::string_view line) {
  auto is_separator = [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x01 && b <= 0x20;
  };
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  while (true) {
    // Separators, and empty quote pairs standing where an argument would begin.
    while (i < n) {
      if (is_separator(line[i])) {
        ++i;
      } else if (line[i] == '"' && i + 1 < n && line[i + 1] == '"') {
        i += 2;
      } else {
        break;
      }
    }
    if (i >= n)
      break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !is_separator(line[i]))) {
      if (line[i] == '"') {
        quoted = !quoted;
      } else {
        arg += line[i];
      }
      ++i;
    }
    // An argument made of quoted runs that held nothing ("" later on, or a lone quote at the end)
    // is no argument either: the tool never sees an empty one.
    if (!arg.empty())
      args.push_back(std::move(arg));
  }
  return args;
}
