/* Callers' templates: the class of a template, the build of a new object
 * from it with the class rules in each mode, a search match, and the
 * answer of C_GetAttributeValue into the caller's buffers. Input: a mode
 * byte, then records of u32 type (little-endian), one length byte and that
 * many value bytes; a length byte of 0xFF gives a length without a value. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <vector>

#include "attribute/attr_list.h"
#include "object/obj_object.h"
#include "template_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const u32 kModes[] = {P11_MODE_COPY,   P11_MODE_CREATE, P11_MODE_GENERATE,
                                 P11_MODE_MODIFY, P11_MODE_DERIVE, P11_MODE_UNWRAP};
    const u32 mode = kModes[data[0] % 6];
    std::deque<std::vector<u8>> values;
    std::vector<CK_ATTRIBUTE> tmpl = ReadTemplate(data + 1, size - 1, &values);
    const CK_ULONG count = tmpl.size();
    CK_ULONG cls = 0, sub = 0;
    if (AttrTemplateGetClass(tmpl.data(), count, &cls, &sub) == CKR_OK) {
        AttrList *list = nullptr;
        if (ObjBuildFromTemplate(tmpl.data(), count, mode, cls, sub, &list) == CKR_OK) {
            AttrListMatch(tmpl.data(), count, list);
            // The template as the caller's answer buffers: each value's
            // room as given, or null.
            std::vector<CK_ATTRIBUTE> answer = tmpl;
            std::deque<std::vector<u8>> rooms;
            for (CK_ATTRIBUTE &a : answer) {
                if (a.pValue) {
                    rooms.emplace_back(a.ulValueLen);
                    a.pValue = rooms.back().empty() ? nullptr : rooms.back().data();
                }
            }
            ObjGetAttributeValue(list, answer.data(), answer.size());
            u8 *blob = nullptr;
            u64 length = 0;
            if (ObjSerializeAttributes(&blob, &length, list) == CKR_OK)
                free(blob);
            AttrListFree(list);
        }
    }
    AttrList *given = AttrListNew();
    if (given && AttrListAddTemplate(given, tmpl.data(), count) == CKR_OK) {
        CK_ULONG c = 0, s = 0;
        if (AttrListGetClass(given, &c, &s))
            AttrListCheckAll(given, c, s, mode);
    }
    AttrListFree(given);
    return 0;
}
