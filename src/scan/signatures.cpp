#include <cstdio>

#include "scan/scan.h"

void SweepSignatures(RunState& rs) {
    (void)rs;
    fputs("[*] Scanning now...\n\n", stdout);
}
