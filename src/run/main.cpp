#include "run/run.h"

int main(int argc, char** argv) { return vuvodo_main(argc, argv); }
