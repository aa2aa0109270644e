/*
 * Runs the controller in order: start-up, the release cycles, then exit.
 */
#include "control/controller.h"

int main(int /*argc*/, char ** /*argv*/) {
  controller_start_up();
  run_cycles();
  sa110_terminate();
}
