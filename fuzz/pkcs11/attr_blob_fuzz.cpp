/* Attribute blobs as the token gives them back: the object layer's parse
 * (and a serialise/parse round trip of what it accepts), the store's walks,
 * searches and filters, the key records built from a blob, and the naming
 * scheme's reading of CKA_ID and CKA_LABEL. Input: the blob; its first
 * half and the rest also serve as the two templates of a key-pair match. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "attribute/attr_list.h"
#include "pklib/pklib_mapping.h"
#include "pklib/pklib_store.h"

namespace {

void RoundTrip(const uint8_t *data, u32 size)
{
    AttrList *list = nullptr;
    if (ObjParseAttributes(&list, data, size) != CKR_OK)
        return;
    u8 *blob = nullptr;
    u64 length = 0;
    if (ObjSerializeAttributes(&blob, &length, list) == CKR_OK) {
        AttrList *again = nullptr;
        if (ObjParseAttributes(&again, blob, length) != CKR_OK || !again ||
            AttrListSize(again) != AttrListSize(list))
            abort(); // what was written must read back whole
        AttrListFree(again);
        free(blob);
    }
    AttrListFree(list);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > PKLIB_READ_ROOM)
        return 0;
    const u32 n = static_cast<u32>(size);
    RoundTrip(data, n);

    u32 at = 0, type = 0, valueLen = 0;
    const u8 *value = nullptr;
    while (AttrBlobNext(data, n, &at, &type, &value, &valueLen)) {
        u32 len = 0;
        if (AttrBlobFind(data, n, type, nullptr, &len) != 0)
            abort(); // a record the walk found
    }
    AttrBlobValid(data, n);
    AttrBlobGetPrivate(data, n);
    u32 word = 0;
    AttrBlobGetWord(data, n, CKA_KEY_TYPE, &word);
    std::vector<u8> out(size ? size : 1);
    for (u32 mode = 1; mode <= 3; ++mode) {
        u32 outLen = 0;
        PKLibFilterAttributes(out.data(), &outLen, data, n, mode);
        if (outLen > size || !AttrBlobValid(out.data(), outLen))
            abort(); // a filter never grows a blob nor breaks it
    }
    BlkAsymKeyTag key;
    PKLibAttrsToPrivateKey(data, n, &key);
    PKLibAttrsToPublicKey(data, n, &key);
    u32 keySpec = 0;
    CfcaParseCkaId(data, n, &keySpec);
    CfcaKeyPairMatch(data, n / 2, data + n / 2, n - n / 2);
    return 0;
}
