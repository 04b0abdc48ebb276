// A driver started over a transport whose every answer is the fuzzer's:
// one length-prefixed chunk per transmit, led by a kind byte (high bit set:
// a transport failure; otherwise SW1 SW2, then the answer data).
#pragma once

#include "fuzz_input.h"

namespace fuzz {

// Starts the driver (once) with slot 1 connected over the fake transport.
bool StartDriverOnce();

// Answer data of protected commands and their follow-ups go enciphered
// under this session (alg 0: sent as the fuzzer wrote them).
struct Session {
    u32 alg;
    u8 key[16];
};
extern Session g_session;

} // namespace fuzz
