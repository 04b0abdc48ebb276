// XML facade over TinyXML-2. Handles are the library's own nodes (a document
// or an element) passed as void*: every handle is handed out as an XMLNode*
// and read back as one, so the kind is always known from the node itself.
#include "ko/xml.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <tinyxml2.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "ko/runtime.h"

using tinyxml2::XMLAttribute;
using tinyxml2::XMLDeclaration;
using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;
using tinyxml2::XMLPrinter;
using tinyxml2::XMLText;

namespace {

// Condensing is on unless switched off, as callers of the old parser expect.
// Relaxed atomic: it is meant to be set once before parsing starts.
std::atomic<u32> g_condenseWhiteSpace{1};

// Encoding names written into a new declaration, by EnCharSet value.
const BlkIdNameTag kCharSetNames[] = {
    {KO_XML_CHARSET_UTF8, "utf-8"},
    {KO_XML_CHARSET_GBK, "gbk"},
    {KO_XML_CHARSET_GB2312, "gb2312"},
    {KO_XML_CHARSET_GB18030, "GB18030"},
    {0, ""},
};

// Lookup of a declared encoding; compared without regard to case.
const BlkIdNameTag kEncodingIds[] = {
    {KO_XML_CHARSET_UTF8, "utf-8"},
    {KO_XML_CHARSET_GBK, "gbk"},
    {KO_XML_CHARSET_GB2312, "gb2312"},
    {KO_XML_CHARSET_GB18030, "gb18030"},
    {0, ""},
};

u32 Invalid(const char *message)
{
    if (message)
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "%s", message);
    return KO_FAIL(KO_R_INVALID_ARG);
}

XMLNode *NodeOf(void *handle) { return static_cast<XMLNode *>(handle); }

void *HandleOf(XMLNode *node) { return static_cast<void *>(node); }

XMLDocument *DocumentOf(void *handle) { return handle ? NodeOf(handle)->ToDocument() : nullptr; }

XMLElement *ElementOf(void *handle) { return handle ? NodeOf(handle)->ToElement() : nullptr; }

std::unique_ptr<XMLDocument> NewDocument()
{
    return std::make_unique<XMLDocument>(true,
                                         g_condenseWhiteSpace.load(std::memory_order_relaxed) == 1
                                             ? tinyxml2::COLLAPSE_WHITESPACE
                                             : tinyxml2::PRESERVE_WHITESPACE);
}

// The parse outcome as the callers know it: the half-built document is gone
// and the parser's complaint is in the log.
u32 ParseFailed(const char *name, const char *error)
{
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
            "KoXmlLoadFromFile()->Failed to call TiXmlDocument::LoadFile, Error in %s: %s", name,
            error);
    return KO_FAIL(KO_R_XML_PARSE);
}

// Parsed (or failed) document to the caller. The library ends a parse
// without complaint at a stray end tag on the top level, keeping what came
// before it: that may be nothing at all, or text between top-level nodes.
// Neither is a document (printed, it would not load again), so both are
// refused as parse errors, as an empty text or text after the root is.
u32 Finish(std::unique_ptr<XMLDocument> doc, tinyxml2::XMLError parsed, const char *name,
           void **document)
{
    if (parsed != tinyxml2::XML_SUCCESS)
        return ParseFailed(name, doc->ErrorStr());
    if (!doc->FirstChild())
        return ParseFailed(name, "Error=XML_ERROR_EMPTY_DOCUMENT");
    for (const XMLNode *n = doc->FirstChild(); n; n = n->NextSibling())
        if (n->ToText())
            return ParseFailed(name, "Error=XML_ERROR_PARSING_TEXT: text outside the root");
    *document = HandleOf(doc.release());
    return KO_R_OK;
}

// The document as text: four-space indents, every line (the last included)
// ended by a line feed. The library's printer leaves the line of a last
// top-level declaration or comment open; the old printer closed it.
std::string Print(XMLDocument *doc)
{
    XMLPrinter printer;
    doc->Print(&printer);
    std::string text(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    return text;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':';
}

// The library keeps a declaration as its raw text ("xml version=... "), so the
// encoding pseudo-attribute is read here the way the old parser read it:
// name, optional spaces, '=', optional spaces, a quoted value (or one up to
// the next space). Writes the value's span; false when there is none.
bool DeclaredEncoding(const char *decl, const char **value, size_t *length)
{
    const char *p = decl + 3; // past "xml"
    while (*p) {
        while (IsSpace(*p))
            ++p;
        const char *name = p;
        while (IsNameChar(*p))
            ++p;
        const size_t nameLen = static_cast<size_t>(p - name);
        if (nameLen == 0) {
            // Not an attribute: step over whatever it is.
            while (*p && !IsSpace(*p))
                ++p;
            continue;
        }
        while (IsSpace(*p))
            ++p;
        if (*p != '=')
            continue;
        ++p;
        while (IsSpace(*p))
            ++p;
        const char *start;
        const char *end;
        if (*p == '"' || *p == '\'') {
            const char quote = *p++;
            start = p;
            while (*p && *p != quote)
                ++p;
            end = p;
            if (*p)
                ++p;
        } else {
            start = p;
            while (*p && !IsSpace(*p))
                ++p;
            end = p;
        }
        if (nameLen == 8 && strncasecmp(name, "encoding", 8) == 0) {
            *value = start;
            *length = static_cast<size_t>(end - start);
            return true;
        }
    }
    return false;
}

// A "<?xml ...?>" declaration; the library also makes declarations of other
// processing instructions, which the old parser did not count as one.
bool IsXmlDeclaration(const XMLNode *node)
{
    const XMLDeclaration *decl = node->ToDeclaration();
    const char *value = decl ? decl->Value() : nullptr;
    return value && strncasecmp(value, "xml", 3) == 0;
}

u32 EncodingId(const char *value, size_t length)
{
    for (const BlkIdNameTag *row = kEncodingIds; row->szName[0]; ++row)
        if (strlen(row->szName) == length && strncasecmp(row->szName, value, length) == 0)
            return row->u4Id;
    return KO_XML_CHARSET_OTHER;
}

} // namespace

extern "C" {

KO_API u32 KoXmlLoadFromMemory(const char *text, u32 length, void **document)
{
    if (!text || !document)
        return Invalid("KoXmlLoadFromMemory()->Invalid parameter!");
    *document = nullptr;
    // The text ends at its NUL or after length bytes, whichever comes first;
    // the parser works on its own terminated copy.
    const size_t n = length == 0 ? strlen(text) : strnlen(text, length);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        std::unique_ptr<XMLDocument> doc = NewDocument();
        const tinyxml2::XMLError parsed = doc->Parse(text, n);
        return Finish(std::move(doc), parsed, "", document);
    });
}

KO_API u32 KoXmlLoadFromFile(const char *path, void **document)
{
    if (!path || !document)
        return Invalid("KoXmlLoadFromFile()->Invalid parameter!");
    *document = nullptr;
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        std::unique_ptr<XMLDocument> doc = NewDocument();
        const tinyxml2::XMLError parsed = doc->LoadFile(path);
        return Finish(std::move(doc), parsed, path, document);
    });
}

KO_API u32 KoXmlCreate(EnCharSet charSet, void **document)
{
    if (!document)
        return Invalid(nullptr);
    *document = nullptr;
    const char *encoding = KoFindNameViaId(charSet, kCharSetNames);
    if (!encoding)
        return Invalid(nullptr);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        // The declaration is printed as the old printer did, an empty
        // standalone value leaving no trace: <?xml version="1.0" encoding="gbk" ?>
        char decl[64];
        KoStrPrintf(decl, sizeof(decl), "xml version=\"1.0\" encoding=\"%s\" ", encoding);
        std::unique_ptr<XMLDocument> doc = NewDocument();
        doc->InsertEndChild(doc->NewDeclaration(decl));
        *document = HandleOf(doc.release());
        return KO_R_OK;
    });
}

KO_API u32 KoXmlFree(void *document)
{
    XMLDocument *doc = DocumentOf(document);
    if (!doc)
        return Invalid("KoXmlFree()->Invalid parameter!");
    delete doc;
    return KO_R_OK;
}

KO_API u32 KoXmlGetEncoding(void *node, EnCharSet *charSet)
{
    XMLDocument *doc = node ? NodeOf(node)->GetDocument() : nullptr;
    if (!doc || !charSet)
        return Invalid("KoXmlGetEncoding()->Invalid parameter!");
    const XMLNode *first = doc->FirstChild();
    if (!first) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "KoXmlGetEncoding()->The xml document has no children!");
        return KO_FAIL(KO_R_BAD_DATA);
    }
    if (!IsXmlDeclaration(first)) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "KoXmlGetEncoding()->The xml document has no declaration!");
        return KO_FAIL(KO_R_BAD_DATA);
    }
    const char *value = nullptr;
    size_t length = 0;
    *charSet = DeclaredEncoding(first->Value(), &value, &length) ? EncodingId(value, length)
                                                                 : KO_XML_CHARSET_OTHER;
    return KO_R_OK;
}

KO_API u32 KoXmlGetChildren(void *node, void **elements, u32 *count)
{
    if (!node || !count)
        return Invalid("KoXmlGetChildren()->Invalid parameter!");
    const XMLNode *parent = NodeOf(node);
    u32 n = 0;
    for (const XMLElement *e = parent->FirstChildElement(); e; e = e->NextSiblingElement())
        ++n;
    if (!elements) {
        *count = n;
        return KO_R_OK;
    }
    if (*count < n) {
        *count = n;
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    u32 i = 0;
    for (XMLElement *e = NodeOf(node)->FirstChildElement(); e; e = e->NextSiblingElement())
        elements[i++] = HandleOf(e);
    *count = n;
    return KO_R_OK;
}

KO_API u32 KoXmlGetSingleChild(void *node, const char *name, void **child)
{
    if (!node || !name || !child)
        return Invalid("KoXmlGetSingleChild()->Invalid parameter!");
    *child = HandleOf(NodeOf(node)->FirstChildElement(name));
    return KO_R_OK;
}

KO_API u32 KoXmlGetClassName(void *element, const char **name)
{
    if (!element || !name)
        return Invalid("KoXmlGetClassName()->Invalid parameter!");
    const XMLElement *e = ElementOf(element);
    if (!e)
        return Invalid("KoXmlGetClassName()->Invalid parameter(Not an element)!");
    *name = e->Name();
    return KO_R_OK;
}

KO_API u32 KoXmlGetText(void *element, const char **text)
{
    if (!element || !text)
        return Invalid("KoXmlGetClassName()->Invalid parameter!");
    const XMLElement *e = ElementOf(element);
    if (!e)
        return Invalid("KoXmlGetClassName()->Invalid parameter(Not an element)!");
    const XMLNode *first = e->FirstChild();
    const XMLText *t = first ? first->ToText() : nullptr;
    *text = t ? t->Value() : nullptr;
    return KO_R_OK;
}

KO_API u32 KoXmlGetAttribute(void *element, const char *name, const char **value)
{
    if (!element || !name || !value)
        return Invalid("KoXmlGetAttribute()->Invalid parameter!");
    *value = nullptr;
    const XMLElement *e = ElementOf(element);
    if (!e)
        return Invalid("KoXmlGetAttribute()->Invalid parameter(Not an element)!");
    const XMLAttribute *a = e->FindAttribute(name);
    if (!a)
        return KO_FAIL(KO_R_XML_NO_ATTRIBUTE);
    *value = a->Value();
    return KO_R_OK;
}

KO_API u32 KoXmlGetAttributes(void *element, BlkXmlAttributeTag *items, u32 *count)
{
    if (!element || !count)
        return Invalid("KoXmlGetAttributes()->Invalid parameter!");
    const XMLElement *e = ElementOf(element);
    if (!e)
        return Invalid("KoXmlGetAttributes()->Invalid parameter(Not an element)!");
    u32 n = 0;
    for (const XMLAttribute *a = e->FirstAttribute(); a; a = a->Next())
        ++n;
    if (!items) {
        *count = n;
        return KO_R_OK;
    }
    if (*count < n) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "KoXmlGetAttributes()->Buffer is too small!");
        *count = n;
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    u32 i = 0;
    for (const XMLAttribute *a = e->FirstAttribute(); a; a = a->Next(), ++i) {
        items[i].pszName = a->Name();
        items[i].pszValue = a->Value();
    }
    *count = n;
    return KO_R_OK;
}

KO_API u32 KoXmlAddChild(void *parent, const char *name, const char *text, void **element)
{
    if (!parent || !name)
        return Invalid(nullptr);
    if (element)
        *element = nullptr;
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        XMLNode *p = NodeOf(parent);
        XMLElement *e = p->GetDocument()->NewElement(name);
        if (text)
            e->InsertEndChild(p->GetDocument()->NewText(text));
        p->InsertEndChild(e);
        if (element)
            *element = HandleOf(e);
        return KO_R_OK;
    });
}

KO_API u32 KoXmlSetAttribute(void *element, const char *name, const char *value)
{
    XMLElement *e = ElementOf(element);
    if (!e || !name || !value)
        return Invalid(nullptr);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        e->SetAttribute(name, value);
        return KO_R_OK;
    });
}

KO_API u32 KoXmlSetText(void *element, const char *text)
{
    XMLElement *e = ElementOf(element);
    if (!e || !text)
        return Invalid(nullptr);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        // A first child that is text gets the new value; otherwise a text
        // child goes in front, so that no child element or comment is
        // renamed and KoXmlGetText reads the text back.
        XMLNode *first = e->FirstChild();
        if (first && first->ToText())
            first->SetValue(text);
        else
            e->InsertFirstChild(e->GetDocument()->NewText(text));
        return KO_R_OK;
    });
}

KO_API u32 KoXmlWriteToMemory(void *document, char *output, u32 *size)
{
    XMLDocument *doc = DocumentOf(document);
    if (!doc || !size)
        return Invalid(nullptr);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        const std::string text = Print(doc);
        if (text.size() >= 0xFFFFFFFFu)
            return KO_FAIL(KO_R_NO_MEMORY);
        const u32 needed = static_cast<u32>(text.size() + 1); // NUL counted
        if (!output) {
            *size = needed;
            return KO_R_OK;
        }
        if (*size < needed) {
            *size = needed;
            return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
        }
        memcpy(output, text.c_str(), needed);
        *size = needed;
        return KO_R_OK;
    });
}

KO_API u32 KoXmlWriteToFile(void *document, const char *path)
{
    XMLDocument *doc = DocumentOf(document);
    if (!doc || !path)
        return Invalid(nullptr);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        const std::string text = Print(doc);
        FILE *file = fopen(path, "wb");
        if (!file)
            return KO_FAIL(KO_R_GENERAL);
        const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
        if (fclose(file) != 0 || !written)
            return KO_FAIL(KO_R_GENERAL);
        return KO_R_OK;
    });
}

KO_API u32 KoXmlSetCondenseWhiteSpace(u32 flag)
{
    g_condenseWhiteSpace.store(flag == 1 ? 1u : 0u, std::memory_order_relaxed);
    return KO_R_OK;
}

KO_API u32 KoXmlGetCondenseWhiteSpace(u32 *flag)
{
    if (!flag)
        return Invalid(nullptr);
    *flag = g_condenseWhiteSpace.load(std::memory_order_relaxed);
    return KO_R_OK;
}

} // extern "C"
