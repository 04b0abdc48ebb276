/* Built-in configuration store: the configuration blob compiled into the
 * deliverables that carry it, its parser and lookups by item id, and the
 * edit helpers over data in the blob format. */
#pragma once
#include "ko/base.h"

/* Item id: table << 20 | type << 16 | index. */
#define KO_CFG_TABLE(id) (((id) >> 20) & 0xFu)
#define KO_CFG_TYPE(id) (((id) >> 16) & 0xFu)
#define KO_CFG_INDEX(id) ((id)&0xFFFu)

/* Item types. */
#define KO_CFG_TYPE_RAW 0u
#define KO_CFG_TYPE_TEXT 1u
#define KO_CFG_TYPE_U8 2u
#define KO_CFG_TYPE_U16 3u
#define KO_CFG_TYPE_U32 4u

/* Language columns of a text. */
#define KO_CFG_COL_EN 0u
#define KO_CFG_COL_ZH_CN 1u
#define KO_CFG_COL_ZH_TW 2u

/* Limits of the in-memory tree. */
#define KO_CFG_MAX_TABLES 8u
#define KO_CFG_MAX_INDEXES 4096u
#define KO_CFG_MAX_COLUMNS 64u

/* An opened store: its tree and the language column used for texts. */
typedef struct KoCfgUse KoCfgUse;

KO_BEGIN_DECLS

/* ---- Configuration store ---- */
/* The built-in table: u32 big-endian length N, then N bytes of records.
 * Open a store over exactly the N bytes from byte 4 (KoCfgInit(table + 4,
 * N, ...)): N is this product's own and no fixed figure. */
extern const u8 g_pu1ConfigProjStd[];

u32 KoCfgInit(const u8 *records, u32 length, KoCfgUse **store);
u32 KoCfgRelease(KoCfgUse *store);
u32 KoCfgSetLangId(KoCfgUse *store, u32 language);
u32 KoLang2CfgLang(u32 language, u8 *column);
u32 KoCfgGetValue(KoCfgUse *store, u32 id, void *buffer, u32 *length);
u32 KoCfgGetU4(KoCfgUse *store, u32 id, u32 *value);
u32 KoCfgGetU2(KoCfgUse *store, u32 id, u16 *value);
u32 KoCfgGetU1(KoCfgUse *store, u32 id, u8 *value);
u32 KoCfgGetString(KoCfgUse *store, u32 id, char *buffer, u32 *length);
/* One text of the built-in table (English column), opened and released
 * around the lookup: for settings read once. */
u32 KoCfgGetBuiltInString(u32 id, char *buffer, u32 *length);

/* Edit helpers over data in the blob format; results come from KoMemAlloc. */
const u8 *CfgFindRecord(const u8 *records, u32 length, u32 id);
const u8 *CfgFindCell(const u8 *cells, u32 length, u8 column);
u32 CfgEncodeRecord(u32 id, const void *data, u32 length, u8 **out);
u32 CfgEncodeCell(u8 column, const void *text, u32 length, u8 **out);
u32 CfgReplaceRecord(const u8 *records, u32 length, u32 id, const void *data, u32 dataLength,
                     u8 **out);
u32 CfgReplaceCell(const u8 *cells, u32 length, u8 column, const void *text, u32 textLength,
                   u8 **out);
u32 CfgParseRefName(const char *text, char *name, u32 room);
const char *CfgFindChar(const char *text, u8 character);

KO_END_DECLS
