// Starts the simulated key daemon for a benchmark program: the one built
// beside it unless SIMKEYD names another.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include "simkey_harness.h"

inline bool StartBenchSimkey(simkey::Harness &sim)
{
    if (!getenv("SIMKEYD"))
        setenv("SIMKEYD", SIMKEYD_PATH, 1);
    if (!sim.Start()) {
        fprintf(stderr, "simulated key daemon: %s\n", sim.error().c_str());
        return false;
    }
    return true;
}
