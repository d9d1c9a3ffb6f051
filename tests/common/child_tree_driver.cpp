// A stand-in for the application in the child-process tests: starts the
// program named on its command line as a child that must die with it, then
// waits until the test kills it. The child writes to this program's standard
// output, which the test reads. With --pid-namespace first, the child is asked
// to be the init of a PID namespace of its own, and a line "confinement: pid-
// namespace" or "confinement: process-group" says what the system allowed.
#include <cstdio>
#include <cstring>

#include "common/child_process.h"

int main(int argc, char** argv) {
  using kestrin_common::ChildProcess;
  int first = 1;
  ChildProcess::Options options;
  if (argc > 1 && std::strcmp(argv[1], "--pid-namespace") == 0) {
    options.confinement = ChildProcess::Confinement::PidNamespace;
    ++first;
  }
  if (argc <= first) {
    std::fprintf(stderr, "usage: child_tree_driver [--pid-namespace] PROGRAM [ARG...]\n");
    return 2;
  }
  options.program = argv[first];
  for (int i = first + 1; i < argc; ++i) options.args.emplace_back(argv[i]);
  options.die_with_parent = true;
  auto child = ChildProcess::spawn(options);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    return 2;
  }
  if (options.confinement == ChildProcess::Confinement::PidNamespace) {
    std::printf("confinement: %s\n", child->confinement() == ChildProcess::Confinement::PidNamespace
                                         ? "pid-namespace"
                                         : "process-group");
    std::fflush(stdout);
  }
  return child->wait();
}
