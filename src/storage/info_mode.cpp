#include <cstdio>

#include "driver/console.h"
#include "storage/info_mode.h"

void RunInfoMode(RunState& rs) {
    (void)rs;
    fputs("INFO mode is not built yet.\n", stdout);
    EndRun(kStatusDone);
}
