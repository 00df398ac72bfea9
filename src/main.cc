/*
 * Prepares the process before SplicantMain runs, whose result becomes the exit status.
 */
#include "platform/platform.h"
#include "sequence.h"

int main(int argc, char** argv) {
  platform::PrepareProcess();
  OutputChannel out;
  return SplicantMain(argc, argv, out);
}
