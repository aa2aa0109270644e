#include "control/controller.h"

int main(int, char **) {
  controller_start_up();
  run_cycles();
  sa110_terminate();
}
