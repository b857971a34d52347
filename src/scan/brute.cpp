#include "scan/scan.h"

void SweepDecryptionKeys(RunState& rs) { (void)rs; }
