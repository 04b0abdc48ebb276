// The host's own JSON reader and writer against jsoncpp's, with the settings
// web pages' requests were read with before: any text is taken or refused
// by both alike, and what is taken is written alike.
#include <stdint.h>
#include <string.h>

#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>

#include "json_facade.h"

namespace {

Json::CharReader &Oracle()
{
    static const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        builder["allowComments"] = true;
        builder["collectComments"] = false;
        builder["strictRoot"] = false;
        builder["failIfExtra"] = false;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    return *reader;
}

std::string OracleText(const Json::Value &root)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, root);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    KoJsonDoc *doc = nullptr;
    const bool mine = ko::json::Parse(text, size, &doc) == KO_R_OK;
    Json::Value root;
    bool theirs = false;
    try {
        theirs = Oracle().parse(text, text + size, &root, nullptr);
    } catch (const std::exception &) {
        theirs = false; // nesting too deep
    }
    if (mine != theirs)
        __builtin_trap();
    if (!mine)
        return 0;
    ko::host::WipedText written;
    ko::json::Write(*doc, written);
    const std::string expected = OracleText(root);
    if (written.size() != expected.size() ||
        memcmp(written.data(), expected.data(), expected.size()) != 0)
        __builtin_trap();
    KoJsonFree(&doc);
    return 0;
}
