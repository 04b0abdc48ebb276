// A second (or third) process running the driver for the multi-process
// tests: reads one command a line on standard input and answers one line.
//
//   init <product id hex> <type mask hex>   -> <result>
//   poll                                    -> <result> R <slots...> I <slots...>
//   slots                                   -> <result> <connected slots...>
//   ids                                     -> <result> <slot>:<vid/pid hex>...
//   lock <slot> <timeout ms> | unlock <slot> -> <result>
//   flags <slot>                            -> <result> <flags hex>
//   envelope <slot>                         -> <result>   (sets the envelope flag)
//   send <slot> <encType> <apdu hex>        -> <result> <answer hex>
//   sm2dec <slot> <key id hex> <cipher hex> -> <result> <plaintext hex>
//       (a whole SM2 decryption on a vendor card, the slot held meanwhile)
//   sm2step <slot> <key id hex> <final> <data hex> -> <result> <plaintext hex>
//       (one call of this process's SM2 decryption given across calls, its
//       state kept from one call to the next)
//   final                                   -> <result>
//   at-exit <slot> <apdu hex>               -> ok
//       (once the program exits, after the runtime's end mark: the slot is
//       locked and the APDU sent, and "<result>" is printed)
//   exit                                    -> (the program exits)
// Results are 8 hexadecimal digits. The program ends at end of input.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "ko/cos_vendor.h"
#include "ko/driver.h"

static BlkDrvIdListTag All()
{
    BlkDrvIdListTag l{};
    l.m_u4Count = 1;
    l.m_u4Ids[0] = 0xFFFFFFFFu;
    return l;
}

static std::vector<unsigned char> FromHex(const std::string &h)
{
    std::vector<unsigned char> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back((unsigned char)std::stoul(h.substr(i, 2), nullptr, 16));
    return v;
}

// One CosAsymDecrypt as the token layer makes it (the slot held, the token's
// settings given, the card OS's version read); prints the result and the
// plaintext in hexadecimal.
static void Sm2Call(u32 slot, u16 keyId, u32 final, BlkCosSm2DecStateTag *state,
                    const std::vector<unsigned char> &data)
{
    std::vector<unsigned char> out(data.size() + 32);
    u32 len = (u32)out.size();
    BlkTokenCfgTag cfg{};
    u16 version = 0;
    u32 r = DrvLock(slot, 60000);
    if (r == 0) {
        r = DrvSet(slot, DRV_TAG_TOKEN_CFG, &cfg, sizeof cfg);
        if (r == 0)
            r = CosGetCosVersion(slot, 513, &version);
        if (r == 0)
            r = CosAsymDecrypt(slot, keyId, final, state, data.data(), (u32)data.size(), out.data(),
                               &len);
        DrvUnlock(slot);
    }
    printf("%08X ", r);
    for (u32 i = 0; r == 0 && i < len; ++i)
        printf("%02X", out[i]);
    printf("\n");
}

// What at-exit sends, and where.
static u32 g_atExitSlot = 0;
static std::vector<unsigned char> g_atExitApdu;

// Registered before the runtime starts, so that it runs after the runtime's
// own exit handler has set the end mark.
static void SendAtExit()
{
    if (!g_atExitSlot)
        return;
    std::vector<unsigned char> out(8192);
    u32 len = (u32)out.size();
    u32 r = DrvLock(g_atExitSlot, 60000);
    if (r == 0) {
        r = DrvSendApdu(g_atExitSlot, 0, g_atExitApdu.data(), (u32)g_atExitApdu.size(), out.data(),
                        &len);
        DrvUnlock(g_atExitSlot);
    }
    printf("%08X\n", r);
    fflush(stdout);
}

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    atexit(SendAtExit);
    char line[20000];
    while (fgets(line, sizeof line, stdin)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "init") {
            BlkDrvInitParamTag p{};
            in >> std::hex >> p.m_u4ProductId >> p.m_u4TypeMask;
            p.m_hidInclude = All();
            p.m_ccidInclude = All();
            printf("%08X\n", DrvInit(&p));
        } else if (cmd == "poll") {
            u32 rem[32], ins[32], nr = 32, ni = 32;
            u32 r = DrvPollSlotEvent(rem, &nr, ins, &ni);
            printf("%08X R", r);
            for (u32 i = 0; r == 0 && i < nr; ++i)
                printf(" %u", rem[i]);
            printf(" I");
            for (u32 i = 0; r == 0 && i < ni; ++i)
                printf(" %u", ins[i]);
            printf("\n");
        } else if (cmd == "slots") {
            u32 s[32], n = 0;
            u32 r = DrvGetSlotList(1, s, &n);
            printf("%08X", r);
            for (u32 i = 0; r == 0 && i < n; ++i)
                printf(" %u", s[i]);
            printf("\n");
        } else if (cmd == "ids") {
            u32 s[32], n = 0;
            u32 r = DrvGetSlotList(1, s, &n);
            printf("%08X", r);
            for (u32 i = 0; r == 0 && i < n; ++i) {
                u32 id = 0, size = 4;
                DrvGet(s[i], DRV_TAG_VID_PID, &id, &size);
                printf(" %u:%08X", s[i], id);
            }
            printf("\n");
        } else if (cmd == "lock") {
            u32 slot = 0, t = 0;
            in >> slot >> t;
            printf("%08X\n", DrvLock(slot, t));
        } else if (cmd == "unlock") {
            u32 slot = 0;
            in >> slot;
            printf("%08X\n", DrvUnlock(slot));
        } else if (cmd == "flags") {
            u32 slot = 0, v = 0, size = 4;
            in >> slot;
            u32 r = DrvGet(slot, DRV_TAG_DEV_FLAGS, &v, &size);
            printf("%08X %08X\n", r, v);
        } else if (cmd == "envelope") {
            u32 slot = 0, one = 1;
            in >> slot;
            printf("%08X\n", DrvSet(slot, DRV_TAG_EXT_APDU, &one, 4));
        } else if (cmd == "send") {
            u32 slot = 0, enc = 0;
            std::string hex;
            in >> slot >> enc >> hex;
            std::vector<unsigned char> apdu = FromHex(hex);
            std::vector<unsigned char> out(8192);
            u32 len = (u32)out.size();
            u32 r = DrvSendApdu(slot, enc, apdu.data(), (u32)apdu.size(), out.data(), &len);
            printf("%08X ", r);
            for (u32 i = 0; i < len && i < out.size(); ++i)
                printf("%02X", out[i]);
            printf("\n");
        } else if (cmd == "sm2dec" || cmd == "sm2step") {
            // A whole decryption with a state of its own, or one call of the
            // process's stream with the state it keeps between calls.
            static BlkCosSm2DecStateTag stream{};
            BlkCosSm2DecStateTag whole{};
            u32 slot = 0, keyId = 0, final = 1;
            std::string hex;
            in >> slot >> std::hex >> keyId;
            if (cmd == "sm2step")
                in >> final;
            in >> hex;
            Sm2Call(slot, (u16)keyId, final, cmd == "sm2step" ? &stream : &whole, FromHex(hex));
        } else if (cmd == "final") {
            printf("%08X\n", DrvFinal());
        } else if (cmd == "at-exit") {
            std::string hex;
            in >> g_atExitSlot >> hex;
            g_atExitApdu = FromHex(hex);
            printf("ok\n");
        } else if (cmd == "exit") {
            exit(0);
        } else {
            printf("FFFFFFFF unknown command\n");
        }
    }
    return 0;
}
