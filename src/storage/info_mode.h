#pragma once

#include "driver/run_state.h"

// INFO mode: storage listing and macro extraction. Ends the run itself.
[[noreturn]] void RunInfoMode(RunState& rs);
