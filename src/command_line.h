// Splitting one command-line text into arguments, for a system that hands a program its command
// line as a single text rather than as a list.
#ifndef SPLICANT_COMMAND_LINE_H_
#define SPLICANT_COMMAND_LINE_H_

#include <string>
#include <string_view>
#include <vector>

// Bytes 01..20 separate arguments, double quotes enclose runs that keep them, a pair of quotes
// where an argument would begin is no argument, and there is no escape character. The first
// element is the program's own name.
std::vector<std::string> SplitCommandLine(std::string_view line);

#endif  // SPLICANT_COMMAND_LINE_H_
