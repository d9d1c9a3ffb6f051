/*
 * Runs the shipped variant and returns its result as exit code.
 */
#include "app/build_variant.h"

int main(int argc, char** argv) {
  return kestrin_app::main_with(kestrin_app::shipped_variant(), argc, argv);
}
