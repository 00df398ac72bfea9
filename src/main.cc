#include "platform/platform.h"
#include "run.h"

int main(int argc, char** argv) {
  platform::PrepareProcess();
  OutputChannel out;
  return RunSplicant(argc, argv, out);
}
