/*
 * Starts the platform first, as it may replace the arguments the run reads.
 */
#include "platform/platform.h"
#include "run/run.h"

int main(int argc, char** argv) {
  plat_start(&argc, &argv);
  return vuvodo_main(argc, argv);
}
