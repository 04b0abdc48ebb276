/* The GM/T 0016 blobs an outside application hands the SKF interface (key
 * blobs and SM2 cipher blobs of any length and content), and the token
 * information a key reports, through the interface's converters. The first
 * byte chooses the converter and its options; the rest is the blob. */
#include <stdint.h>
#include <string.h>

#include <vector>

#include "maps/skf_maps.h"

namespace {

/* A blob of the converter's full size, the input's bytes first. */
template <class T>
T Fill(const uint8_t *data, size_t size)
{
    T t;
    memset(&t, 0, sizeof t);
    memcpy(&t, data, size < sizeof t ? size : sizeof t);
    return t;
}

void KeyBlob(uint8_t choice, const uint8_t *data, size_t size)
{
    const u32 algClass = (choice & 1) ? SKF_BLOB_SM2 : SKF_BLOB_RSA;
    const u32 isPrivate = (choice >> 1) & 1;
    const RSAPRIVATEKEYBLOB blob = Fill<RSAPRIVATEKEYBLOB>(data, size); // the largest blob
    BlkAsymKeyTag key;
    if (SkfAsymKeyFromBlob(&blob, algClass, isPrivate, &key) != 0)
        return;
    RSAPRIVATEKEYBLOB back;
    SkfAsymKeyToBlob(&key, algClass, isPrivate, &back);
}

void CipherBlob(const uint8_t *data, size_t size)
{
    u32 length = 0;
    if (SkfEccCipherFromBytes(data, (u32)size, nullptr, &length) != 0)
        return;
    std::vector<u8> out(length);
    u32 room = length;
    SkfEccCipherFromBytes(data, (u32)size, out.data(), &room);
    // The slot form goes back into a blob of its size.
    std::vector<u8> blob(164 + (length - 96) + 1);
    SkfEccCipherToBlob(out.data(), room, reinterpret_cast<ECCCIPHERBLOB *>(blob.data()));
}

void TokenInfo(const uint8_t *data, size_t size)
{
    const BlkTokenInfoTag info = Fill<BlkTokenInfoTag>(data, size);
    DEVINFO packed;
    DEVINFO_P0 aligned;
    if (SkfDevInfoFromToken(&info, &packed) == 0)
        SkfDevInfoToP0(&packed, &aligned);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t choice = data[0];
    data += 1;
    size -= 1;
    switch (choice >> 6) {
    case 0:
        KeyBlob(choice, data, size);
        break;
    case 1:
        CipherBlob(data, size);
        break;
    default:
        TokenInfo(data, size);
        break;
    }
    return 0;
}
