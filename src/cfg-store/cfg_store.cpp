/* Configuration store: the built-in blob parsed into a tree of tables,
 * indexes and language columns, lookups by item id, and the expansion of
 * "$(0x........)" references inside texts. */
#include "ko/cfg_store.h"
#include "ko/runtime.h"

#include <stdio.h>
#include <string.h>

namespace {

// One stored value. A non-null pData is what marks the slot as filled, because CfgTreeAddValue
// gives even an empty value a block of one byte.
struct BlkCfgCellTag {
    u32 u4Type;
    u32 u4Length;
    u8 *pData; /* private copy with one NUL appended */
};

// The columns of one item. pCells is null until the first value arrives, then has
// KO_CFG_MAX_COLUMNS slots, most of which may be empty.
struct BlkCfgIndexTag {
    u32 u4ColumnCount;
    BlkCfgCellTag *pCells;
};

struct BlkCfgTableTag {
    u32 u4IndexCount;
    BlkCfgIndexTag *pIndexes;
};

// Root of the store. Each level is allocated when a value first needs it, so every reader has to
// expect a null array at any level.
struct BlkCfgTreeTag {
    u32 u4TableCount;
    BlkCfgTableTag *pTables;
};

/* Room of the text read before expansion, and of each referenced value. */
constexpr u32 kTextRoom = 2048;
// The raw buffer in ReadReference and the value buffer in ExpandPass both have this size, so
// whatever fits the first can be copied to the second unchecked.
constexpr u32 kRefRoom = 1024;
/* Expansion passes over a text; the last result stands as it is. */
constexpr u32 kMaxPasses = 5;

// Assembled byte by byte because record fields sit at unaligned offsets. The bytes 08 01 00 00
// give 8 + 256 = 264.
u32 ReadLe32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

void WriteLe32(u8 *p, u32 v)
{
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}

// Frees from the cells upwards, since each array holds the only pointers to the level below. The
// null tests in the loop conditions let it take a tree whose building stopped halfway.
void CfgTreeDestroy(BlkCfgTreeTag **pTree)
{
    if (!pTree || !*pTree)
        return;
    BlkCfgTreeTag *tree = *pTree;
    for (u32 t = 0; tree->pTables && t < tree->u4TableCount; ++t) {
        BlkCfgTableTag &table = tree->pTables[t];
        for (u32 i = 0; table.pIndexes && i < table.u4IndexCount; ++i) {
            BlkCfgIndexTag &index = table.pIndexes[i];
            for (u32 c = 0; index.pCells && c < index.u4ColumnCount; ++c) {
                BlkCfgCellTag &cell = index.pCells[c];
                if (cell.pData) {
                    /* Cells may hold the default PINs and key. */
                    KoMemSafeClear(cell.pData, cell.u4Length + 1);
                    KoMemFree(&cell.pData);
                }
            }
            KoMemFree(&index.pCells);
        }
        KoMemFree(&table.pIndexes);
    }
    KoMemFree(&tree->pTables);
    KoMemFree(pTree);
}

u32 CfgTreeCreate(BlkCfgTreeTag **tree) { return KoMemAlloc(tree, nullptr, sizeof(BlkCfgTreeTag)); }

// Stores a copy of data under table, index and column, creating missing levels on the way. It
// relies on KoMemAlloc with a null source returning zeroed memory, since the null tests read fresh
// arrays. Levels made before a failure stay in the tree and go with CfgTreeDestroy.
u32 CfgTreeAddValue(BlkCfgTreeTag *tree, u32 table, u32 index, u32 column, u32 type, const u8 *data,
                    u32 length)
{
    // The largest length is refused because length + 1, the size of the copy with its NUL, would
    // wrap to 0.
    if (table >= KO_CFG_MAX_TABLES || index >= KO_CFG_MAX_INDEXES || column >= KO_CFG_MAX_COLUMNS ||
        length == 0xFFFFFFFFu)
        return KO_R_INVALID_ARG;
    if (!tree->pTables) {
        KO_TRY(KoMemAlloc(&tree->pTables, nullptr, KO_CFG_MAX_TABLES * sizeof(BlkCfgTableTag)));
        // Set only once the array exists, so the count never describes an array that was not
        // allocated. The two levels below do the same.
        tree->u4TableCount = KO_CFG_MAX_TABLES;
    }
    BlkCfgTableTag &t = tree->pTables[table];
    if (!t.pIndexes) {
        KO_TRY(KoMemAlloc(&t.pIndexes, nullptr, KO_CFG_MAX_INDEXES * sizeof(BlkCfgIndexTag)));
        t.u4IndexCount = KO_CFG_MAX_INDEXES;
    }
    BlkCfgIndexTag &i = t.pIndexes[index];
    if (!i.pCells) {
        KO_TRY(KoMemAlloc(&i.pCells, nullptr, KO_CFG_MAX_COLUMNS * sizeof(BlkCfgCellTag)));
        i.u4ColumnCount = KO_CFG_MAX_COLUMNS;
    }
    BlkCfgCellTag &cell = i.pCells[column];
    if (cell.pData || cell.u4Length)
        return KO_R_INVALID_ARG; // the same id or column twice
    u8 *copy = nullptr;
    KO_TRY(KoMemAlloc(&copy, nullptr, length + 1));
    if (length)
        memcpy(copy, data, length);
    // The cell is filled only after the copy has succeeded, so a failed allocation leaves it
    // empty.
    cell.u4Type = type;
    cell.u4Length = length;
    cell.pData = copy;
    return KO_R_OK;
}

// Splits the body of a text record into its language cells: one column byte, a four-byte length,
// then the text. A body of 12 bytes with length 7 is one cell, as 5 + 7 = 12. The cells must use
// up the body exactly, and any error from CfgTreeAddValue comes back as KO_R_BAD_DATA.
u32 CfgParseString(BlkCfgTreeTag *tree, u32 id, const u8 *data, u32 length)
{
    u32 pos = 0;
    while (length - pos > 5) {
        const u8 column = data[pos];
        const u32 m = ReadLe32(data + pos + 1);
        // Compared in 64 bits, as m + 5 could wrap in 32 bits for a huge m and pass the test.
        // After it, pos never goes beyond length.
        if ((u64)length - pos < (u64)m + 5)
            return KO_R_BAD_DATA;
        if (CfgTreeAddValue(tree, KO_CFG_TABLE(id), KO_CFG_INDEX(id), column, KO_CFG_TYPE_TEXT,
                            data + pos + 5, m) != KO_R_OK)
            return KO_R_BAD_DATA;
        pos += m + 5;
    }
    return pos == length ? KO_R_OK : KO_R_BAD_DATA;
}

// Reads a run of records, each an id, a data length and the data, with both numbers four bytes
// little-endian. A record with 4 data bytes moves pos by 12. The result is all or nothing: on the
// first bad record the partial tree is destroyed and *out is not written.
u32 CfgTreeParse(const u8 *records, u32 length, BlkCfgTreeTag **out)
{
    BlkCfgTreeTag *tree = nullptr;
    KO_TRY(CfgTreeCreate(&tree));
    u32 pos = 0;
    u32 rv = KO_R_OK;
    while (pos < length) {
        const u32 remain = length - pos;
        if (remain < 9) {
            rv = KO_R_BAD_DATA;
            break;
        }
        const u32 id = ReadLe32(records + pos);
        const u32 l = ReadLe32(records + pos + 4);
        if ((u64)remain < (u64)l + 8) {
            rv = KO_R_BAD_DATA;
            break;
        }
        const u8 *data = records + pos + 8;
        // Only text has language columns. Other types go to column 0, which is where KoCfgGetValue
        // looks for them.
        if (KO_CFG_TYPE(id) == KO_CFG_TYPE_TEXT)
            rv = CfgParseString(tree, id, data, l);
        else if (CfgTreeAddValue(tree, KO_CFG_TABLE(id), KO_CFG_INDEX(id), 0, KO_CFG_TYPE(id), data,
                                 l) != KO_R_OK)
            rv = KO_R_BAD_DATA;
        if (rv != KO_R_OK)
            break;
        pos += l + 8;
    }
    if (rv != KO_R_OK) {
        CfgTreeDestroy(&tree);
        return KO_FAIL(rv);
    }
    *out = tree;
    return KO_R_OK;
}

// Returns null when any level is missing or an index is out of range. The pointer leads into the
// tree, so it is valid only until CfgTreeDestroy.
const BlkCfgCellTag *CfgTreeGetValue(const BlkCfgTreeTag *tree, u32 table, u32 index, u32 column)
{
    if (!tree || !tree->pTables || table >= tree->u4TableCount)
        return nullptr;
    const BlkCfgTableTag &t = tree->pTables[table];
    if (!t.pIndexes || index >= t.u4IndexCount)
        return nullptr;
    const BlkCfgIndexTag &i = t.pIndexes[index];
    if (!i.pCells || column >= i.u4ColumnCount)
        return nullptr;
    const BlkCfgCellTag &cell = i.pCells[column];
    return cell.pData ? &cell : nullptr;
}

/* Little-endian value of a number read into the start of a buffer. */
u32 DecodeNumber(const u8 *data, u32 length)
{
    u32 v = 0;
    // Runs from the last byte to the first, so the highest byte is shifted furthest: 34 12 gives
    // 0x12, then 0x1234. Testing before the decrement keeps the unsigned k from wrapping, and
    // length 0 gives 0. Callers keep length within 4, as v holds no more.
    for (u32 k = length; k-- > 0;)
        v = v << 8 | data[k];
    return v;
}

bool IsHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character IsHex has accepted, since anything that is not a digit or a to f is treated
// as a capital letter. For 'c' the result is 2 + 10 = 12.
u32 HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return (u32)(c - '0');
    if (c >= 'a' && c <= 'f')
        return (u32)(c - 'a' + 10);
    return (u32)(c - 'A' + 10);
}

/* The value a reference stands for; false keeps the reference as written. */
bool ReadReference(KoCfgUse *store, u32 id, u8 *value, u32 *length)
{
    u8 raw[kRefRoom];
    u32 len = kRefRoom;
    if (KoCfgGetValue(store, id, raw, &len) != KO_R_OK)
        return false;
    switch (KO_CFG_TYPE(id)) {
    case KO_CFG_TYPE_TEXT:
        // Cut at the first NUL, because one copied into the middle of the expanded text would end
        // it there for the caller.
        len = (u32)strnlen(reinterpret_cast<const char *>(raw), len);
        memcpy(value, raw, len);
        break;
    case KO_CFG_TYPE_U8:
    case KO_CFG_TYPE_U16:
    case KO_CFG_TYPE_U32: {
        if (len > 4)
            return false;
        /* Settings are unsigned: shown as such, never as a negative number. */
        const int n = snprintf(reinterpret_cast<char *>(value), kRefRoom, "%u",
                               (unsigned)DecodeNumber(raw, len));
        len = n > 0 ? (u32)n : 0;
        break;
    }
    default:
        memcpy(value, raw, len);
        break;
    }
    *length = len;
    return true;
}

/* One expansion pass from src into dst (room bytes); counts what it replaced. */
u32 ExpandPass(KoCfgUse *store, const char *src, u32 srcLen, char *dst, u32 room, u32 *outLen,
               u32 *expanded)
{
    // Throughout the loop o stays below room, so the closing NUL has a place. In "A$(0x10)B" the
    // reference starts at s = 1, digits are read from e = 5, the bracket is at e = 7 and copying
    // resumes at s = 8.
    u32 o = 0;
    *expanded = 0;
    u8 value[kRefRoom];
    for (u32 s = 0; s < srcLen;) {
        if (srcLen - s >= 4 && memcmp(src + s, "$(0x", 4) == 0) {
            u32 e = s + 4;
            u32 id = 0;
            while (e < srcLen && IsHex(src[e])) {
                id = id << 4 | HexValue(src[e]);
                ++e;
            }
            u32 valueLen = 0;
            // Needs at least one digit, the closing bracket and a readable value. Otherwise only
            // the '$' is copied below and the scan goes on behind it, which leaves the reference
            // in the text as written.
            if (e > s + 4 && e < srcLen && src[e] == ')' &&
                ReadReference(store, id, value, &valueLen)) {
                // Equality is refused too, since the value would then take the byte kept for the
                // NUL.
                if ((u64)o + valueLen >= room)
                    return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
                memcpy(dst + o, value, valueLen);
                o += valueLen;
                s = e + 1;
                ++*expanded;
                continue;
            }
        }
        if (o + 1 >= room)
            return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
        dst[o++] = src[s++];
    }
    dst[o] = '\0';
    *outLen = o;
    return KO_R_OK;
}

} // namespace

// The handle callers hold. It owns the tree, and u1Column selects the language for text lookups,
// so a language change needs no new parse.
struct KoCfgUse {
    BlkCfgTreeTag *pTree;
    u8 u1Column;
};

extern "C" {

// Every language other than the two Chinese ones maps to the English column, so the call fails
// only for a null column.
u32 KoLang2CfgLang(u32 language, u8 *column)
{
    if (!column)
        return KO_R_INVALID_ARG;
    switch (language) {
    case KO_LANG_ZH_CN:
        *column = KO_CFG_COL_ZH_CN;
        break;
    case KO_LANG_ZH_TW:
        *column = KO_CFG_COL_ZH_TW;
        break;
    default:
        *column = KO_CFG_COL_EN;
        break;
    }
    return KO_R_OK;
}

// Parses the records, then picks the column from the system language. *store is cleared before the
// argument check, so after a failure with a valid store pointer the caller finds null there.
u32 KoCfgInit(const u8 *records, u32 length, KoCfgUse **store)
{
    if (store)
        *store = nullptr;
    if (!records || !store)
        return KO_FAIL(KO_R_INVALID_ARG);
    KoCfgUse *use = nullptr;
    KO_TRY(KoMemAlloc(&use, nullptr, sizeof(KoCfgUse)));
    u32 rv = CfgTreeParse(records, length, &use->pTree);
    u32 language = 0;
    if (rv == KO_R_OK)
        rv = KoOsGetLanguage(&language);
    if (rv == KO_R_OK)
        rv = KoLang2CfgLang(language, &use->u1Column);
    if (rv != KO_R_OK) {
        // Also takes a handle whose parse failed, as CfgTreeDestroy returns at once for a null
        // tree.
        KoCfgRelease(use);
        return KO_FAIL(rv);
    }
    *store = use;
    return KO_R_OK;
}

// Wipes and frees the tree before the handle that points to it. The caller's own pointer is not
// reset and must not be used afterwards.
u32 KoCfgRelease(KoCfgUse *store)
{
    if (!store)
        return KO_R_OK;
    CfgTreeDestroy(&store->pTree);
    KoMemFree(&store);
    return KO_R_OK;
}

u32 KoCfgSetLangId(KoCfgUse *store, u32 language)
{
    if (!store)
        return KO_FAIL(KO_R_INVALID_ARG);
    return KoLang2CfgLang(language, &store->u1Column);
}

// Finds the cell by the table and index in the id, using the current language column for text.
// There is no fall back to another language: a text without that column gives KO_R_NOT_FOUND. On
// entry *length is the room of the buffer, on return the length of the value.
u32 KoCfgGetValue(KoCfgUse *store, u32 id, void *buffer, u32 *length)
{
    if (!store || !length)
        return KO_FAIL(KO_R_INVALID_ARG);
    const u32 type = KO_CFG_TYPE(id);
    const u32 column = type == KO_CFG_TYPE_TEXT ? store->u1Column : 0;
    const BlkCfgCellTag *cell =
        CfgTreeGetValue(store->pTree, KO_CFG_TABLE(id), KO_CFG_INDEX(id), column);
    if (!cell)
        return KO_FAIL(KO_R_NOT_FOUND);
    KO_TRY(KoGetReturnData(cell->pData, cell->u4Length, buffer, length));
    // The lookup ignores the type for values that are not text, so an id with the right place but
    // another type is caught here. The copy has been made by then, so the buffer must be ignored
    // after KO_R_BAD_DATA.
    if (cell->u4Type != type)
        return KO_FAIL(KO_R_BAD_DATA);
    return KO_R_OK;
}

// Takes every type but raw and text, so narrower numbers can be read too: one stored byte 05 comes
// back with len 1 and decodes to 5.
u32 KoCfgGetU4(KoCfgUse *store, u32 id, u32 *value)
{
    const u32 type = KO_CFG_TYPE(id);
    if (!value || type == KO_CFG_TYPE_RAW || type == KO_CFG_TYPE_TEXT)
        return KO_FAIL(KO_R_INVALID_ARG);
    u8 raw[4] = {0};
    u32 len = sizeof raw;
    KO_TRY(KoCfgGetValue(store, id, raw, &len));
    *value = DecodeNumber(raw, len);
    return KO_R_OK;
}

u32 KoCfgGetU2(KoCfgUse *store, u32 id, u16 *value)
{
    if (!value || KO_CFG_TYPE(id) != KO_CFG_TYPE_U16)
        return KO_FAIL(KO_R_INVALID_ARG);
    u8 raw[2] = {0};
    u32 len = sizeof raw;
    KO_TRY(KoCfgGetValue(store, id, raw, &len));
    *value = (u16)DecodeNumber(raw, len);
    return KO_R_OK;
}

u32 KoCfgGetU1(KoCfgUse *store, u32 id, u8 *value)
{
    if (!value || KO_CFG_TYPE(id) != KO_CFG_TYPE_U8)
        return KO_FAIL(KO_R_INVALID_ARG);
    u8 raw = 0;
    u32 len = 1;
    KO_TRY(KoCfgGetValue(store, id, &raw, &len));
    *value = raw;
    return KO_R_OK;
}

// Reads the text in the current language and expands its references by passing it back and forth
// between two work buffers, then hands out the last result.
u32 KoCfgGetString(KoCfgUse *store, u32 id, char *buffer, u32 *length)
{
    if (KO_CFG_TYPE(id) != KO_CFG_TYPE_TEXT || !store || !length)
        return KO_FAIL(KO_R_INVALID_ARG);
    char text[kTextRoom];
    // One byte is held back for the NUL set below, so the longest text read is 2047 bytes.
    u32 textLen = kTextRoom - 1;
    KO_TRY(KoCfgGetValue(store, id, text, &textLen));
    text[textLen] = '\0';
    textLen = (u32)strnlen(text, textLen);

    // Twice the text, but at least 1024 bytes, to let references grow: 300 characters get 1024 and
    // 800 get 1600. An expansion that needs more ends with KO_R_BUFFER_TOO_SMALL.
    const u32 room = textLen * 2 > 1024 ? textLen * 2 : 1024;
    char *work[2] = {nullptr, nullptr};
    if (KoMemAlloc(&work[0], nullptr, room) != KO_R_OK ||
        KoMemAlloc(&work[1], nullptr, room) != KO_R_OK) {
        KoMemFree(&work[0]);
        KoMemFree(&work[1]);
        return KO_FAIL(KO_R_NO_MEMORY);
    }
    memcpy(work[0], text, textLen + 1);
    u32 cur = 0;
    u32 curLen = textLen;
    u32 rv = KO_R_OK;
    // A value may contain references itself, and each pass resolves one level. A pass that
    // replaces nothing ends the loop early, while texts that refer to each other in a circle are
    // stopped by the limit.
    for (u32 pass = 0; pass < kMaxPasses; ++pass) {
        u32 expanded = 0;
        u32 nextLen = 0;
        rv = ExpandPass(store, work[cur], curLen, work[1 - cur], room, &nextLen, &expanded);
        if (rv != KO_R_OK)
            break;
        cur = 1 - cur;
        curLen = nextLen;
        if (expanded == 0)
            break;
    }
    if (rv == KO_R_OK)
        rv = KoGetReturnString(work[cur], curLen, buffer, length);
    KoMemFree(&work[0]);
    KoMemFree(&work[1]);
    if (rv != KO_R_OK && rv != KO_R_BUFFER_TOO_SMALL)
        return KO_FAIL(rv);
    return rv;
}

/* ---- Edit helpers over the blob format ---- */

extern "C++" { // templates
namespace {
/* The first entry of a run whose head matches: each entry is a head of
 * head bytes with its body length (u32) at lengthAt, then the body. */
template <class Match>
const u8 *FindEntry(const u8 *area, u32 length, u32 head, u32 lengthAt, Match &&match)
{
    if (!area)
        return nullptr;
    u32 pos = 0;
    while (length - pos >= head) {
        if (match(area + pos))
            return area + pos;
        // Added in 64 bits and then limited to the rest of the area, so a damaged length ends the
        // search instead of wrapping pos or leading past the end.
        const u64 step = (u64)ReadLe32(area + pos + lengthAt) + head;
        const u32 rest = length - pos;
        pos += step < rest ? (u32)step : rest;
    }
    return nullptr;
}
} // namespace
} // extern "C++"

const u8 *CfgFindRecord(const u8 *records, u32 length, u32 id)
{
    return FindEntry(records, length, 8, 4, [id](const u8 *at) { return ReadLe32(at) == id; });
}

const u8 *CfgFindCell(const u8 *cells, u32 length, u8 column)
{
    return FindEntry(cells, length, 5, 1, [column](const u8 *at) { return at[0] == column; });
}

// Returns the encoded size, 11 for 3 data bytes, and with a null out only that. The size comes
// back even when the allocation fails, so success shows in *out being set. The caller owns the
// block.
u32 CfgEncodeRecord(u32 id, const void *data, u32 length, u8 **out)
{
    const u32 size = length + 8;
    if (!out)
        return size;
    *out = nullptr;
    u8 *block = nullptr;
    // A length close to the u32 limit makes length + 8 wrap to a small number, which shows as size
    // being below length.
    if (size < length || KoMemAlloc(&block, nullptr, size) != KO_R_OK) {
        KO_LOG_RESULT(KO_R_NO_MEMORY);
        return size;
    }
    WriteLe32(block, id);
    WriteLe32(block + 4, length);
    if (length && data)
        memcpy(block + 8, data, length);
    *out = block;
    return size;
}

// Like CfgEncodeRecord with a head of 5 bytes, including the rule that only a non-null *out means
// success.
u32 CfgEncodeCell(u8 column, const void *text, u32 length, u8 **out)
{
    const u32 size = length + 5;
    if (!out)
        return size;
    *out = nullptr;
    u8 *block = nullptr;
    if (size < length || KoMemAlloc(&block, nullptr, size) != KO_R_OK) {
        KO_LOG_RESULT(KO_R_NO_MEMORY);
        return size;
    }
    block[0] = column;
    WriteLe32(block + 1, length);
    if (length && text)
        memcpy(block + 5, text, length);
    *out = block;
    return size;
}

namespace {
/* The shared shape of the two replace routines: the found entry (or the end)
 * is taken out and the encoded one, when there is data, goes in its place. */
u32 ReplaceEntry(const u8 *area, u32 length, const u8 *found, u32 headSize, const u8 *entry,
                 u32 entrySize, bool emptyGivesBlock, u8 **out)
{
    if (!area)
        length = 0;
    // These start values mean append: everything is kept in front and nothing is skipped. With 30
    // bytes, a found entry of 12 at offset 10 and a new one of 15, before is 10, skip 12 and after
    // 8, which makes 33.
    u32 before = length;
    u32 skip = 0;
    if (found) {
        before = (u32)(found - area);
        const u32 rest = length - before;
        // In both formats the length is the last field of the head, at offset 4 of 8 for a record
        // and 1 of 5 for a cell.
        const u64 whole = (u64)ReadLe32(found + headSize - 4) + headSize;
        skip = whole < rest ? (u32)whole : rest;
    }
    const u32 after = length - before - skip;
    const u64 size64 = (u64)before + entrySize + after;
    if (size64 > 0xFFFFFFFFu) {
        KO_LOG_RESULT(KO_R_NO_MEMORY);
        return 0;
    }
    const u32 size = (u32)size64;
    // Removing the last cell returns 0 with *out left null, while an emptied record list goes on
    // to the allocation.
    if (size == 0 && !emptyGivesBlock)
        return 0;
    u8 *block = nullptr;
    if (KoMemAlloc(&block, nullptr, size) != KO_R_OK) {
        KO_LOG_RESULT(KO_R_NO_MEMORY);
        return size;
    }
    if (before)
        memcpy(block, area, before);
    if (entrySize)
        memcpy(block + before, entry, entrySize);
    if (after)
        memcpy(block + before + entrySize, area + before + skip, after);
    *out = block;
    return size;
}
} // namespace

extern "C++" { // templates
namespace {
/* The replace steps of a record and of a text cell: with new content its
 * encoded entry (encode() sets entry and returns its size) takes the found
 * entry's place or is appended; without, the found entry goes. */
template <class Encode>
u32 ReplaceEncoded(const u8 *area, u32 length, bool haveContent, const u8 *found, u32 head,
                   bool isRecord, Encode &&encode, u8 **out)
{
    if (!out)
        return 0;
    *out = nullptr;
    // With no new content and no existing area there is nothing to build, and *out stays null.
    if (!haveContent && !(area && length > 0))
        return 0;
    u8 *entry = nullptr;
    u32 entrySize = 0;
    if (haveContent) {
        entrySize = encode(&entry);
        if (!entry)
            return 0;
    }
    const u32 size = ReplaceEntry(area, length, found, head, entry, entrySize, isRecord, out);
    // ReplaceEntry has copied the entry into the new block, so it is released whether or not that
    // worked.
    KoMemFree(&entry);
    return size;
}
} // namespace
} // extern "C++"

// Null or empty data removes the record. Only the first record with the id is touched. The input
// is left as it is and the result is a new block for the caller to free.
u32 CfgReplaceRecord(const u8 *records, u32 length, u32 id, const void *data, u32 dataLength,
                     u8 **out)
{
    return ReplaceEncoded(
        records, length, data && dataLength > 0, CfgFindRecord(records, length, id), 8, true,
        [&](u8 **entry) { return CfgEncodeRecord(id, data, dataLength, entry); }, out);
}

// Works on the body of a text record, so the result is what CfgReplaceRecord takes as data to
// store the changed text.
u32 CfgReplaceCell(const u8 *cells, u32 length, u8 column, const void *text, u32 textLength,
                   u8 **out)
{
    return ReplaceEncoded(
        cells, length, text && textLength > 0, CfgFindCell(cells, length, column), 5, false,
        [&](u8 **entry) { return CfgEncodeCell(column, text, textLength, entry); }, out);
}

// Copies the characters between "$(" and the first ")". No NUL is added and the length is not
// reported, so the caller has to prepare name: "$(AB)" writes just two bytes. A '$', '(' or end of
// text before the bracket is refused.
u32 CfgParseRefName(const char *text, char *name, u32 room)
{
    if (!text || text[0] != '$' || text[1] != '(')
        return KO_R_INVALID_ARG;
    const char *p = text + 2;
    u32 n = 0;
    for (; p[n] != ')'; ++n) {
        if (p[n] == '\0' || p[n] == '$' || p[n] == '(')
            return KO_R_INVALID_ARG;
    }
    if (n > room || (n && !name))
        return KO_R_INVALID_ARG;
    if (n)
        memcpy(name, p, n);
    return KO_R_OK;
}

const char *CfgFindChar(const char *text, u8 character)
{
    if (!text)
        return nullptr;
    return strchr(text, (char)character);
}

// Builds a store for this one call and drops it again, so each call parses the whole blob and uses
// the system language, not one set with KoCfgSetLangId.
u32 KoCfgGetBuiltInString(u32 id, char *buffer, u32 *length)
{
    KoCfgUse *store = nullptr;
    // The size in front of the blob is big-endian, unlike the numbers inside the records, so
    // ReadLe32 does not fit here.
    const u32 size = (u32)g_pu1ConfigProjStd[0] << 24 | (u32)g_pu1ConfigProjStd[1] << 16 |
                     (u32)g_pu1ConfigProjStd[2] << 8 | g_pu1ConfigProjStd[3];
    KO_TRY(KoCfgInit(g_pu1ConfigProjStd + 4, size, &store));
    const u32 rv = KoCfgGetString(store, id, buffer, length);
    KoCfgRelease(store);
    return rv;
}

} // extern "C"
