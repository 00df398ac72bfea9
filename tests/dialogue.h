// The dialogue on standard output as the tests expect it, each text spelled out here and nowhere
// else in the tests. They are written apart from the tool's own catalogue on purpose: a message
// changed there by mistake then fails the tests instead of changing what they expect with it.
// Numbers (of any integer type) are in decimal, names as given; every text but the question ends
// with its line end.
#ifndef SPLICANT_TESTS_DIALOGUE_H_
#define SPLICANT_TESTS_DIALOGUE_H_

#include <gtest/gtest.h>

#include <concepts>
#include <string>

#include "process.h"

// The end of the question, where standard output stops while the tool waits for the answer.
inline const std::string kQuestion = "Are you sure (Y/N) ? ";

// The question asked before `length` bytes at `position` of the existing file `name` are
// overwritten.
std::string Prompt(const std::string& name, std::integral auto length,
                   std::integral auto position) {
  return "** It will OVERWRITE data in the file " + name + "\r\n   " + std::to_string(length) +
         " bytes starting at position " + std::to_string(position) + " !\r\n   " + kQuestion;
}

// What follows a question that is declined: a line of its own, below the answer.
inline const std::string kAborted = "\r\nOperation aborted !\r\n";

// A file found and opened, `size` bytes long.
std::string Buffering(const std::string& name, std::integral auto size) {
  return "*> Buffering file " + name + " (" + std::to_string(size) + " bytes) ...\r\n";
}

// The success: `name` is `size` bytes long now.
std::string Writing(std::integral auto size, const std::string& name) {
  return "*> Writing " + std::to_string(size) + " bytes to the file " + name + "\r\n";
}

inline std::string OpenError(const std::string& name) {
  return "Error opening file " + name + " !\r\n";
}

inline std::string ReadError(const std::string& name) {
  return "Error reading file " + name + " !\r\n";
}

inline std::string WriteError(const std::string& name) {
  return "Error writing file " + name + " !\r\n";
}

// Reads `child`'s standard output up to the question; a failure shows what came instead.
inline testing::AssertionResult ReadToQuestion(Child& child, int seconds = 10) {
  if (child.ReadUntil(kQuestion, seconds))
    return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "no question within " << seconds << " s; standard output so far:\n"
         << child.out();
}

#endif  // SPLICANT_TESTS_DIALOGUE_H_
