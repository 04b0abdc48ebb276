// What the SKF benchmarks share: the simulated GM key plugged and the
// installed library loaded, the slot function table of that library, the key
// connected and authenticated with an application of the benchmark's own,
// the timed rounds and the paired ratios they keep.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "bench_simkey.h"
#include "ko/slot.h"
#include "skf_client.h"

// The key's random number (8 bytes, zero-padded) under the device key with
// SM4-ECB.
inline bool GmDevAuth(SkfApi *f, DEVHANDLE dev, const char *key)
{
    u8 challenge[16] = {}, proof[16];
    if (f->GenRandom(dev, challenge, 8) != SAR_OK)
        return false;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, (const u8 *)key, nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, proof, &n, challenge, 16);
    EVP_CIPHER_CTX_free(c);
    return f->DevAuth(dev, proof, sizeof proof) == SAR_OK;
}

// The slot function table the library exports, and the one key it lists
// connected (its slot id from its name).
inline bool ConnectOnlyKey(SkfClient &client, BlkSlotFunTag *table, DEVHANDLE *dev, u32 *slot)
{
    auto getList =
        reinterpret_cast<u32 (*)(BlkSlotFunTag *)>(SkfClientSymbol(&client, "SlotGetFunctionList"));
    table->u4Size = sizeof *table;
    table->u4Version = KO_SLOT_FUN_VERSION;
    if (!getList || getList(table) != 0)
        return false;
    char names[64] = {};
    ULONG size = sizeof names;
    if (client.api.EnumDev(TRUE, names, &size) != SAR_OK || size != 17 ||
        client.api.ConnectDev(names, dev) != SAR_OK)
        return false;
    *slot = (u32)strtoul(names + 7, nullptr, 16);
    return true;
}

// A daemon with one GM key of that serial, and the installed library loaded.
inline bool StartGmKey(simkey::Harness &sim, const char *serial, SkfClient &client)
{
    return StartBenchSimkey(sim) && sim.ctl().Plug(serial, 0xC101, "ifaces=hid cos=gm") &&
           SkfClientLoad(&client, KO_BENCH_MODULE) == 0;
}

// The key connected and authenticated with its initial device key, a new
// application of that name on it (PINs the benchmark's own) with the user
// logged in.
inline bool OpenGmApp(SkfClient &client, const char *appName, BlkSlotFunTag *table, DEVHANDLE *dev,
                      u32 *slot, HAPPLICATION *app)
{
    SkfApi *f = &client.api;
    std::string name = appName, pin = "13572468", admin = "86427531";
    ULONG retry = 0;
    return ConnectOnlyKey(client, table, dev, slot) && GmDevAuth(f, *dev, "1234567812345678") &&
           f->CreateApplication(*dev, &name[0], &admin[0], 5, &pin[0], 5, SECURE_ANYONE_ACCOUNT,
                                app) == SAR_OK &&
           f->VerifyPIN(*app, USER_TYPE, &pin[0], &retry) == SAR_OK;
}

// A paired run's ratio, shown with the run and kept for the closing lines.
inline void KeepRatio(benchmark::State &state, std::map<std::string, std::vector<double>> &ratios,
                      const char *what, double ratio)
{
    if (ratio > 0) {
        state.counters["skf/slot"] = ratio;
        ratios[what].push_back(ratio);
    }
}

// The slot application, the connection and the library closed, then the
// daemon stopped: unloading ends the interface (and the slot service under
// it) while the key's daemon still answers.
inline void CloseGmKey(const BlkSlotFunTag &table, u32 slotApp, DEVHANDLE dev, SkfClient &client,
                       simkey::Harness &sim)
{
    if (slotApp)
        table.pfnSlotAppClose(slotApp);
    if (dev)
        client.api.DisConnectDev(dev);
    SkfClientUnload(&client);
    sim.Stop();
}
