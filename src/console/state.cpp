// The run's records. Every field starts at zero; the driver fills the
// settings (options, run) once at start-up and nothing changes them
// afterwards; the counters count as the run goes.
#include "console/console.h"

Options options;
RunState run;
RunCounters counters;
