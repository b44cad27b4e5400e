// The run's two records. Every flag starts at zero; the driver fills them
// once at start-up and nothing changes them afterwards.
#include "console/console.h"

Options options;
RunState run;
