// The vendor command layer over answers taken from the fuzzer's bytes: the
// first byte picks a command (and the card's state), then each answer is a
// length byte pair, a status word pair and that many data bytes.
#include <string.h>

#include "../../tests/device/cos_vendor_script.h"

using namespace ko::cosv;

namespace {

struct Reader {
    const u8 *p;
    size_t n;
    bool Take(size_t k, const u8 **out)
    {
        if (n < k)
            return false;
        *out = p;
        p += k;
        n -= k;
        return true;
    }
};

void Script(ScriptLink &l, Reader &r)
{
    const u8 *h;
    while (r.Take(4, &h)) {
        size_t len = (size_t)(h[0] << 8 | h[1]) % 4200;
        u16 sw = (u16)(h[2] << 8 | h[3]);
        len = len < r.n ? len : r.n;
        const u8 *d = r.p;
        r.p += len;
        r.n -= len;
        l.Answer(Bytes(d, d + len), ko::CardResult(sw));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const u8 op = data[0], state = data[1];
    const u16 smallRW = (u16)(data[2] << 8 | data[3]);
    Reader r{data + 4, size - 4};
    ScriptLink l;
    if (state & 1)
        l.Loaded(state & 2 ? 511 : 517, (u16)(smallRW ? smallRW : 0x800),
                 (u16)(smallRW ? smallRW : 0x800));
    else if (state & 2) {
        BlkFatCardInfoTag *fresh;
        l.CreateInfo(&fresh);
    }
    Script(l, r);

    u8 out[4200];
    u32 len = (state & 4) ? 16 : sizeof out;
    u32 a = 0, b = 0, c = 0;
    u16 v = 0;
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof key);
    BlkFatCardInfoTag *ci = nullptr;
    switch (op % 20) {
    case 0:
        GetCosVersion(l, 513, &v);
        break;
    case 1:
        LoadInfo(l, &ci);
        break;
    case 2:
        if (l.hasInfo)
            ReadChipInfo(l, &l.info);
        break;
    case 3:
        GetSerialNumber(l, out, &len);
        break;
    case 4:
        GetPinInfo(l, state >> 4, &a, &b, &c);
        break;
    case 5:
        GetAppData(l, 0x868E, (u16)(smallRW % 300), &a, out);
        break;
    case 6: {
        u16 vals[2];
        GetProtectKeyInfo(l, vals, out);
        break;
    }
    case 7: {
        u32 list[64];
        u32 n = (state & 4) ? 3 : 64;
        GetLangList(l, 2, list, &n);
        break;
    }
    case 8: {
        u8 b0[8], b1[64], b2[300];
        BlkCosDevSignAnsTag ans = {b0, sizeof b0, b1, sizeof b1, b2, sizeof b2};
        BlkCosDevSignReqTag req{};
        GetDevSignature(l, &req, &ans);
        break;
    }
    case 9:
        ReadBinary(l, smallRW & 0xFF, (u32)(state * 40), out);
        break;
    case 10:
        ReadPubKey(l, (state & 8) ? 512 : 256, &key);
        break;
    case 11:
        GenKeyPair(l, (state & 8) ? 0x9000 : 0, 0x8000, 1, 0, &key);
        break;
    case 12: {
        // A part of any kind, a stream of this thread's open before it (when
        // asked), and the stream's next middle and end after it (when asked),
        // which go on it, or are refused when the part refused its first.
        Bytes plain;
        const u8 kind = state & 3;
        if (state & 8) {
            static const u8 head[96] = {};
            DecryptPart(l, 0x9000, 1, head, sizeof head, &plain);
        }
        DecryptPart(l, 0x9000, kind, data, (u32)(size < 700 ? size : 700), &plain);
        if (state & 16) {
            DecryptPart(l, 0x9000, 0, data, size < 64 ? 0 : 64, &plain);
            DecryptPart(l, 0x9000, 2, data, size < 40 ? 0 : 40, &plain);
        }
        break;
    }
    case 13: {
        // A stream's first call (when asked), then its next or last one; or
        // a whole decryption.
        BlkCosSm2DecStateTag st{};
        u32 at = 0;
        if (state & 8) {
            at = size > 192 ? 192 : (u32)size;
            u32 n = sizeof out;
            AsymDecrypt(l, 0x9000, 0, &st, data, at, out, &n);
        }
        AsymDecrypt(l, 0x9000, state & 16, &st, data + at, (u32)size - at, out, &len);
        break;
    }
    case 14:
        HashData(l, 0xC5, state & 8, data, (u32)size, out, &len);
        break;
    case 15:
        SymmData(l, 8, state & 8, data, (u32)size, out, &len);
        break;
    case 16: {
        ko::Apdu cmd(0x80, 0x83, 0, 0);
        AgreeTempKey(l, cmd, &key);
        break;
    }
    case 17:
        GetSnAnswer(l, (state & 8) ? nullptr : out, &len);
        break;
    case 18:
        UpdateBinary(l, Way::kPlain, data, 0, (u32)size);
        break;
    default:
        GetPinInfo(l, 4, &a, &b, nullptr);
        break;
    }
    return 0;
}
