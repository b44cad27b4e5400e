#include "platform/platform.h"
#include "run/run.h"

int main(int argc, char** argv) {
  plat_start(&argc, &argv);
  return plat_finish(vuvodo_main(argc, argv));
}
