// What the container suites share, through the XSlot forwarders: the public
// key of a key pair, a finished hash object, and a signature by the
// two-call rule.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "ko/slot.h"

namespace kotest {

// The public key record (1,036 bytes) of a container's key pair.
inline BlkPubKeyTag ReadPub(u32 cnt, u32 keySpec)
{
    BlkPubKeyTag k{};
    EXPECT_EQ(XSlotCntReadPubKey2(cnt, keySpec, &k), 0u);
    return k;
}

// A hash object of the slot over the data, finished.
inline u32 HashObject(u32 slot, u32 alg, const std::vector<u8> &data)
{
    u32 h = 0;
    EXPECT_EQ(XSlotHashInit(slot, alg, &h), 0u);
    EXPECT_EQ(XSlotHashData(h, data.data(), (u32)data.size(), 1), 0u);
    return h;
}

// The signature of a hash object: its length asked first; empty on failure,
// whose code goes to *rv (or fails the test when rv is null).
inline std::vector<u8> SignHashObject(u32 cnt, u32 keySpec, u32 hash, u32 *rv = nullptr)
{
    u32 len = 0;
    u32 r = XSlotCntSignHash(cnt, keySpec, hash, nullptr, &len);
    std::vector<u8> sig(len);
    if (r == 0)
        r = XSlotCntSignHash(cnt, keySpec, hash, sig.data(), &len);
    if (rv)
        *rv = r;
    else
        EXPECT_EQ(r, 0u);
    sig.resize(r == 0 ? len : 0);
    return sig;
}

} // namespace kotest
