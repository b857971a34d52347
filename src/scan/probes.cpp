#include "scan/scan.h"

void RunStructuralProbes(RunState& rs) { (void)rs; }
