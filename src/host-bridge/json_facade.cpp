/* The JSON facade: the only place that knows jsoncpp. Requests are parsed
 * with comments allowed; documents are written compactly with their members
 * in key order. */
#include "json_facade.h"

#include <string.h>

#include <json/json.h>

#include <ostream>
#include <streambuf>

#include "ko/runtime.h"

struct KoJsonDoc {
    Json::Value root;
};

namespace ko::json {

namespace {

/* One reader per thread: made once, it is reused for every request. */
Json::CharReader &Reader()
{
    thread_local std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        builder["allowComments"] = true;
        builder["collectComments"] = false;
        builder["strictRoot"] = false;
        builder["failIfExtra"] = false;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    return *reader;
}

/* A member of an object document, or null. */
const Json::Value *Member(const KoJsonDoc *doc, const char *name)
{
    if (!doc || !name || !doc->root.isObject())
        return nullptr;
    return doc->root.find(name, name + strlen(name));
}

} // namespace

u32 Parse(const char *text, size_t length, KoJsonDoc **out)
{
    *out = nullptr;
    auto doc = std::make_unique<KoJsonDoc>();
    try {
        // Nesting deeper than the reader's limit throws.
        if (!Reader().parse(text, text + length, &doc->root, nullptr))
            return KO_R_INVALID_ARG;
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
        return KO_R_INVALID_ARG;
    }
    *out = doc.release();
    return KO_R_OK;
}

namespace {

/* Appends what the writer streams to a string: the text is not copied again
 * and the string's room is used again by the next reply. */
class AppendBuf : public std::streambuf {
public:
    void Target(std::string *text) { text_ = text; }

protected:
    int_type overflow(int_type c) override
    {
        if (c != traits_type::eof())
            text_->push_back(static_cast<char>(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
        text_->append(s, static_cast<size_t>(n));
        return n;
    }

private:
    std::string *text_ = nullptr;
};

/* The compact writer (no indentation, no line break) and the stream it
 * writes to, one per thread: a stream costs more to set up than a short
 * reply to write. */
struct CompactWriter {
    CompactWriter() : out(&buffer)
    {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        writer.reset(builder.newStreamWriter());
    }
    AppendBuf buffer;
    std::ostream out;
    std::unique_ptr<Json::StreamWriter> writer;
};

} // namespace

void Write(const KoJsonDoc &doc, std::string &text)
{
    thread_local CompactWriter compact;
    text.clear();
    compact.buffer.Target(&text);
    compact.out.clear();
    compact.writer->write(doc.root, &compact.out);
    compact.buffer.Target(nullptr);
}

const char *GetString(const KoJsonDoc *doc, const char *name)
{
    const Json::Value *v = Member(doc, name);
    return v && v->isString() ? v->asCString() : nullptr;
}

u32 SetString(KoJsonDoc *doc, const char *name, const char *text)
{
    if (!doc || !name || !text)
        return KO_R_INVALID_ARG;
    if (!doc->root.isObject() && !doc->root.isNull())
        return KO_R_INVALID_ARG;
    doc->root[name] = Json::Value(text);
    return KO_R_OK;
}

void ForEachMember(const KoJsonDoc *doc,
                   const std::function<void(const char *, const char *, size_t)> &visit)
{
    if (!doc || !doc->root.isObject())
        return;
    for (auto it = doc->root.begin(); it != doc->root.end(); ++it) {
        const char *end = nullptr;
        const char *name = it.memberName(&end);
        const char *text = nullptr, *textEnd = nullptr;
        const bool isString = it->isString() && it->getString(&text, &textEnd);
        std::string key(name, static_cast<size_t>(end - name));
        visit(key.c_str(), isString ? text : nullptr,
              isString ? static_cast<size_t>(textEnd - text) : 0);
    }
}

} // namespace ko::json

extern "C" {

KO_API u32 KoJsonLoadFromMemory(const char *pszText, u32, KoJsonHandle *phDocument)
{
    if (!pszText || !phDocument) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "KoJsonLoadFromMemory()->Invalid parameter!");
        return KO_R_INVALID_ARG;
    }
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        const u32 rv = ko::json::Parse(pszText, strlen(pszText), phDocument);
        if (rv != KO_R_OK)
            KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "KoJsonLoadFromMemory()->reader.parse false");
        return rv;
    });
}

KO_API u32 KoJsonFree(KoJsonHandle *phDocument)
{
    if (!phDocument)
        return KO_R_INVALID_ARG;
    delete *phDocument;
    *phDocument = nullptr;
    return KO_R_OK;
}

KO_API u32 KoJsonCreate(const void *, KoJsonHandle *phDocument)
{
    if (!phDocument)
        return KO_R_INVALID_ARG;
    *phDocument = new (std::nothrow) KoJsonDoc;
    return *phDocument ? KO_R_OK : KO_R_NO_MEMORY;
}

KO_API u32 KoJsonGetAttrString(KoJsonHandle hDocument, const char *pszName, const char **ppszText)
{
    if (!ppszText)
        return KO_R_INVALID_ARG;
    *ppszText = ko::json::GetString(hDocument, pszName);
    return *ppszText ? KO_R_OK : KO_R_INVALID_ARG;
}

KO_API u32 KoJsonSetAttrString(KoJsonHandle hDocument, const char *pszName, const char *pszText)
{
    return ko::Guard(__FILE__, __LINE__,
                     [&] { return ko::json::SetString(hDocument, pszName, pszText); });
}

KO_API u32 KoJsonWriteToMemory(KoJsonHandle hDocument, char *pszBuffer, u32 *pu4Size)
{
    if (!hDocument || !pu4Size)
        return KO_R_INVALID_ARG;
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        std::string text;
        ko::json::Write(*hDocument, text);
        if (text.size() >= 0xFFFFFFFFu)
            return KO_FAIL(KO_R_NO_MEMORY);
        const u32 needed = static_cast<u32>(text.size()) + 1;
        if (!pszBuffer) {
            *pu4Size = needed;
            return KO_R_OK;
        }
        const bool fits = needed <= *pu4Size;
        *pu4Size = needed;
        if (!fits)
            return KO_R_BUFFER_TOO_SMALL;
        memcpy(pszBuffer, text.c_str(), needed);
        return KO_R_OK;
    });
}

KO_API u32 KoJsonGetAttrNumeric(KoJsonHandle hDocument, u32 u4Type, const char *pszName,
                                void *pValue)
{
    if (!pValue)
        return KO_R_INVALID_ARG;
    const Json::Value *v = ko::json::Member(hDocument, pszName);
    if (!v || static_cast<u32>(v->type()) != u4Type)
        return KO_R_INVALID_ARG;
    try {
        switch (u4Type) {
        case KO_JSON_INT: {
            const i32 n = v->asInt(); // throws outside the 32-bit range
            memcpy(pValue, &n, sizeof n);
            return KO_R_OK;
        }
        case KO_JSON_UINT: {
            const u32 n = v->asUInt();
            memcpy(pValue, &n, sizeof n);
            return KO_R_OK;
        }
        case KO_JSON_REAL: {
            const double d = v->asDouble();
            memcpy(pValue, &d, sizeof d);
            return KO_R_OK;
        }
        case KO_JSON_BOOL:
            *static_cast<u8 *>(pValue) = v->asBool() ? 1 : 0;
            return KO_R_OK;
        default:
            return KO_R_INVALID_ARG;
        }
    } catch (const std::exception &) {
        return KO_R_INVALID_ARG;
    }
}

} // extern "C"
