#pragma once

#include "base/run_state.h"

// INFO mode over `image`: storage listing and macro extraction, reported to
// the run's sink. Returns the run's status.
int RunInfoMode(RunState& rs, ByteView image);
