// The run's two records. Every flag starts at zero; the driver fills them
// once at start-up and nothing changes them afterwards.
#include "run/run.h"

Options options;
RunState run;

const char switch_letters[] = "ELTVXACFGINPQSUYZ";
