// A stand-in for the application in the child-process tests: starts the
// program named on its command line as a child that must die with it, then
// waits until the test kills it. The child writes to this program's standard
// output, which the test reads.
#include <cstdio>

#include "common/child_process.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: child_tree_driver PROGRAM [ARG...]\n");
    return 2;
  }
  kestrin_common::ChildProcess::Options options;
  options.program = argv[1];
  for (int i = 2; i < argc; ++i) options.args.emplace_back(argv[i]);
  options.die_with_parent = true;
  auto child = kestrin_common::ChildProcess::spawn(options);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    return 2;
  }
  return child->wait();
}
