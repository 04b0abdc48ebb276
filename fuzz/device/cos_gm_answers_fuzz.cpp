// Scripted card answers from the fuzzer's bytes for the GM command layer's
// answer parsers. Input: a command selector, a flag byte, then answers of
// u16 length, a status selector and the data.
#include <stddef.h>
#include <stdint.h>
#include <memory>

#include "../../tests/device/cos_gm_script.h"

using namespace ko;
using namespace ko::gm;

namespace {

// Replays card answers built from the input to a single GM command per run. Script queues data and
// status pairs on the link, which has to happen before the switch issues the command that consumes
// them. The flag byte sets the output capacity and also varies arguments inside the cases, so its
// bits serve several uses at once. Return values are ignored: a fault shows only as a crash or a
// sanitizer report.
const u16 kStatuses[] = {0x6A83, 0x6A86, 0x6A88, 0x6A94, 0x6E02, 0x6A93,
                         0x6300, 0x6A8C, 0x63C3, 0x6983, 0x90E0, 0x6A82};

void Script(ScriptLink &l, const u8 *p, size_t n)
{
    // Each pass uses up at least the three header bytes, so the loop ends; one or two leftover
    // bytes are dropped.
    while (n >= 3) {
        size_t len = (size_t)(p[0] << 8 | p[1]);
        const u8 sel = p[2];
        p += 3;
        n -= 3;
        // The clamp keeps p inside the input and lets the last answer be shorter than declared: 00
        // 05 00 41 42 queues the two bytes 41 42 and leaves n at 0.
        if (len > n)
            len = n;
        // Selectors below 0xC0, three quarters of the byte values, report success; the rest index
        // the table modulo its 12 entries. For 0xC8, 200 % 12 = 8 picks 0x63C3.
        const u32 r = sel < 0xC0 ? 0 : CardResult(kStatuses[sel % (sizeof kStatuses / 2)]);
        l.Answer(Bytes(p, p + len), r);
        p += len;
        n -= len;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const u8 which = data[0];
    const u8 flags = data[1];
    ScriptLink l;
    // The maximum can be 0 to 63, zero included. These low bits also steer the cases: 0x81 gives a
    // maximum of 1 and, in case 4, a null output buffer.
    if (flags & 0x80)
        l.Info((u16)(flags & 0x3F)); // cached record with a small random maximum
    Script(l, data + 2, size - 2);
    // Declared after l, so it is destroyed first and the link outlives its scope.
    ScopedLink scope(&l);
    // Outputs exactly as large as the flags say, so that ASan sees any
    // write past them.
    const u32 cap = (flags & 0x40) ? 8u : 4096u;
    std::vector<u8> out(cap);
    u32 len = cap;
    u32 a = 0, b = 0, c = 0;
    u8 d = 0, e = 0;
    const u8 name[] = {'A', 'P', 'P'};
    BlkAsymKeyTag key{};
    // Generation writes the public-key record alone: a heap record of
    // exactly that size lets ASan see any write past it.
    std::unique_ptr<BlkPubKeyTag> gen(new BlkPubKeyTag());
    // Only the algorithm and lengths are filled in, so the commands get keys of plausible shape
    // without real key material. Case 25 also uses pub as its output.
    BlkPubKeyTag pub{};
    pub.m_u4AlgId = KO_ASYM_SM2;
    pub.m_u4ModLen = 32;
    BlkPubKeyTag rsa{};
    rsa.m_u4AlgId = KO_ASYM_RSA;
    rsa.m_u4ModLen = 128;
    rsa.m_u4ELen = 3;
    // The modulus must match the number of cases: a new case 40 would stay out of reach until it
    // is raised, and raising it changes which command existing inputs select.
    switch (which % 40) {
    case 0: {
        BlkGMDevInfoTag info;
        GMCosGetDevInfo(1, &info);
        break;
    }
    case 1: {
        // The request is held to cap because out has no more room. Flags 0x45 would ask for 5 * 3
        // = 15 bytes, but bit 6 leaves 8, so 8 are requested; zero low bits ask for 1.
        const u32 n = flags & 0x3F ? (flags & 0x3F) * 3 : 1;
        GMCosGenRandom(1, out.data(), n < cap ? n : cap);
        break;
    }
    case 2: {
        u8 second[64];
        GMCos_Ex_GetRemoteAuthParam(1, 1, name, 3, (flags & 1) ? nullptr : out.data(), &len,
                                    second);
        break;
    }
    case 3: {
        u8 sn[33];
        GMCos_Ex_ReadSn(1, 33, sn, &a);
        break;
    }
    case 4:
        // With a null buffer, len still carries the capacity, 8 or 4096, rather than zero.
        GMCosAppEnum(1, (flags & 1) ? nullptr : out.data(), &len);
        break;
    case 5: {
        BlkGMAppOpenInfoTag info;
        GMCosAppOpen(1, name, 3, &info);
        break;
    }
    case 6:
        GMCosGetPinInfo(1, 1, 1, &a, &b, &c);
        break;
    case 7:
        GMCos_Ex_GetPinInfo(1, 0, &a, &b, &c);
        break;
    case 8:
        GMCos_Ex_GetPinInfoShort(1, 0, &a, &b, &d, &e);
        break;
    case 9:
        GMCosFileEnum(1, 1, out.data(), &len);
        break;
    case 10: {
        FILEATTRIBUTE attr;
        GMCosFileGetInfo(1, 1, name, 3, &attr);
        break;
    }
    case 11: {
        BlkGMFileNameTag fn = {name};
        // The offset 0x12345 does not fit in 16 bits.
        GMCosFileRead(1, 1, &fn, 3, 0x12345, 100, out.data(), &len);
        break;
    }
    case 12: {
        BlkGMFpInfoTag recs[4];
        // The count runs from 1 to 4, so it stays within the four entries of recs.
        u32 count = 1 + (flags & 3);
        GMCos_Ex_FpEnum(1, 1, (flags & 4) ? 1 : 0xFF, flags & 8, recs, &count);
        break;
    }
    case 13:
        GMCos_Ex_FpGetStatus(1, 1, 1, 1, &a, &b, &c);
        break;
    case 14:
        GMCos_Ex_FpVerify(1, 1, 1, flags & 1);
        break;
    case 15:
        GMCos_Ex_FpVerifyEx(1, 1, 1, 0x80000003u, name, 3);
        break;
    case 16:
        GMCosCntCreate(1, 1, name, 3, &a);
        break;
    case 17:
        GMCosCntEnum(1, 1, out.data(), &len);
        break;
    case 18: {
        BlkGMCntInfoTag info;
        GMCosCntGetInfo(1, 1, name, 3, &info);
        break;
    }
    case 19: {
        u32 s[7];
        GMCos_Ex_AttrFileGetFileSize(1, 1, 1, s, s + 1, s + 2, s + 3, s + 4, s + 5, s + 6);
        break;
    }
    case 20:
        GMCosExportCertificate(1, 1, 1, 2, out.data(), &len);
        break;
    case 21:
        GMCos_Ex_ObjRead(1, 1, 1, 1, 100, (flags & 1) ? nullptr : out.data(), &len);
        break;
    case 22:
        GMCosGenRsaKeyPair(1, 1, 1, (flags & 1) ? 2048 : 1024, gen.get());
        break;
    case 23:
        GMCosGenEccKeyPair(1, 1, 1, 256, gen.get());
        break;
    case 24:
        GMCos_Ex_GenRsaKeyPair(1, 1, 1, 1 + (flags & 1), (flags & 2) ? 256 : 1024, gen.get());
        break;
    case 25:
        GMCosExportPublicKey(1, 1, 1, 2, &pub);
        break;
    case 26:
        GMCosRsaSignData(1, 1, 1, 1, 0x80000003u, name, 3, out.data(), &len);
        break;
    case 27:
        GMCos_Ex_RsaPriKeyOperation(1, 1, 1, 2, name, 3, out.data(), &len);
        break;
    case 28: {
        u8 dg[32] = {};
        GMCosEccSignData(1, 1, 1, 1, nullptr, 0, dg, 32, out.data(), &len);
        break;
    }
    case 29: {
        u8 dg[32] = {};
        GMCos_Ex_EccSignData(1, 1, 1, 2, 0, nullptr, 0, dg, 32, out.data(), &len);
        break;
    }
    case 30: {
        u8 ct[112] = {};
        GMCos_Ex_EccDecrypt(1, 1, 1, 1, 32, ct, sizeof ct, out.data(), &len);
        break;
    }
    case 31: {
        std::vector<u8> o(165 + ((flags & 1) ? 100 : 0));
        u32 olen = (u32)o.size();
        GMCosExtEccEncrypt(1, &pub, name, 3, o.data(), &olen);
        break;
    }
    case 32:
        GMCosRsaGenExportSessionKey(1, 1, 1, 1024, 1, &rsa, &a, out.data(), &len);
        break;
    case 33: {
        // The block is exactly one structure or 200 bytes longer, and olen states its true size,
        // so a write beyond olen also leaves the heap block.
        std::vector<u8> o(sizeof(ECCCIPHERBLOB) + ((flags & 1) ? 200 : 0));
        u32 olen = (u32)o.size();
        GMCosEccGenExportSessionKey(1, 1, 1, 1024, 1, &pub, &a,
                                    reinterpret_cast<ECCCIPHERBLOB *>(o.data()), &olen);
        break;
    }
    case 34: {
        std::vector<u8> o(165 + ((flags & 1) ? 100 : 0));
        u32 olen = (u32)o.size();
        GMCosEccExportSessionKey(1, 1, 1, 1, &pub, o.data(), &olen);
        break;
    }
    case 35:
        GMCosSetSymKey(1, 1, 1, 1024, 0, name, 3, &a);
        break;
    case 36:
        GMCosEncrypt(1, 1, 1, 1, name, 3, out.data(), &len);
        break;
    case 37:
        GMCosDigestFinal(1, nullptr, 0, out.data(), &len);
        break;
    case 38:
        GMCosGenerateAgreementDataWithEcc(1, 1, 1, 1024, 0, name, 3, &a, &key);
        break;
    case 39: {
        BlkGMAgreementParamTag p{};
        p.m_u4AlgId = 1024;
        p.m_pPubKey = &pub;
        p.m_pTempPubKey = &pub;
        // Bit 0 chooses between finishing an agreement, with 7 as its handle argument, and
        // producing data and key in one call; only the second writes to key. Both share p, whose
        // two key pointers refer to the same pub.
        if (flags & 1)
            GMCosGenerateKeyWithEcc(1, 1, 1, 7, &p, &a);
        else
            GMCosGenerateAgreementDataAndKeyWithEcc(1, 1, 1, &p, &a, &key);
        break;
    }
    }
    return 0;
}
