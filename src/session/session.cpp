// The run's records. Every field starts at zero.
#include "session/session.h"

Options options;
RunState run;
RunCounters counters;
