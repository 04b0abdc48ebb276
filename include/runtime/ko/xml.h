/* XML documents: loading from memory or a file, walking elements, reading
 * texts, attributes and the declared encoding, building and writing.
 *
 * Handles are opaque: a document handle (from KoXmlLoadFromMemory,
 * KoXmlLoadFromFile or KoXmlCreate) or an element handle (from the walking
 * and building calls). A document handle is accepted wherever a node is
 * enough. Texts handed out point into the document and live as long as it;
 * KoXmlFree releases the document with everything in it. */
#pragma once
#include <stddef.h>

#include "ko/base.h"

/* Character sets of a document's declaration (EnCharSet). */
#define KO_XML_CHARSET_UTF8 0u
#define KO_XML_CHARSET_GBK 1u
#define KO_XML_CHARSET_GB18030 2u
#define KO_XML_CHARSET_GB2312 3u
/* KoXmlGetEncoding: the declaration names another encoding. */
#define KO_XML_CHARSET_OTHER 0xFFFFFFFFu

typedef u32 EnCharSet;

/* One attribute of KoXmlGetAttributes; both texts point into the document. */
typedef struct BlkXmlAttributeTag {
    const char *pszName;
    const char *pszValue;
} BlkXmlAttributeTag;

#ifdef __cplusplus
static_assert(sizeof(BlkXmlAttributeTag) == 16, "attribute item size");
static_assert(offsetof(BlkXmlAttributeTag, pszValue) == 8, "attribute value at 8");
#endif

KO_BEGIN_DECLS

/* Reading. length 0 means: up to the NUL; otherwise at most length bytes,
 * stopping at a NUL. 0xE0609000 for a document that does not parse. */
KO_API u32 KoXmlLoadFromMemory(const char *text, u32 length, void **document);
KO_API u32 KoXmlLoadFromFile(const char *path, void **document);
KO_API u32 KoXmlFree(void *document);
/* Declared encoding of the node's document: KO_XML_CHARSET_* (compared
 * without regard to case), KO_XML_CHARSET_OTHER for any other name. */
KO_API u32 KoXmlGetEncoding(void *node, EnCharSet *charSet);
/* Child elements in document order, two-call: a null array returns the count. */
KO_API u32 KoXmlGetChildren(void *node, void **elements, u32 *count);
/* First child element of that name; null (result 0) when there is none. */
KO_API u32 KoXmlGetSingleChild(void *node, const char *name, void **child);
KO_API u32 KoXmlGetClassName(void *element, const char **name);
/* Text of the element's first child when that child is text, else null. */
KO_API u32 KoXmlGetText(void *element, const char **text);
/* 0xE0607003 (and a null value) when the element has no such attribute. */
KO_API u32 KoXmlGetAttribute(void *element, const char *name, const char **value);
KO_API u32 KoXmlGetAttributes(void *element, BlkXmlAttributeTag *items, u32 *count);

/* Building. A new document holds the declaration of the character set. */
KO_API u32 KoXmlCreate(EnCharSet charSet, void **document);
/* Appends an element (with one text child when text is given); element may be null. */
KO_API u32 KoXmlAddChild(void *parent, const char *name, const char *text, void **element);
KO_API u32 KoXmlSetAttribute(void *element, const char *name, const char *value);
KO_API u32 KoXmlSetText(void *element, const char *text);

/* Writing, indented four spaces, lines ended by a line feed. Memory output is
 * two-call: the size counts the NUL. */
KO_API u32 KoXmlWriteToMemory(void *document, char *output, u32 *size);
KO_API u32 KoXmlWriteToFile(void *document, const char *path);

/* Process-wide: condense white space in texts of documents parsed from now
 * on (1, the default) or keep it (any other value). Set it before parsing. */
KO_API u32 KoXmlSetCondenseWhiteSpace(u32 flag);
KO_API u32 KoXmlGetCondenseWhiteSpace(u32 *flag);

KO_END_DECLS
