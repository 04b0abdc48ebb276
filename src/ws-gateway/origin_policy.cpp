/*
 * Decides whether a web page's origin is among the configured sites. The constructor and Allows
 * both parse through Split, so listed and asked sites have the same lower-case form and compare as
 * plain strings. If the list cannot be read or is empty, no site is stored and Allows refuses
 * every origin.
 */
#include "origin_policy.h"

#include <algorithm>
#include <cctype>

#include "ko/base.h"
#include "ko/cfg_store.h"

namespace ko {
namespace ws {

namespace {

/* Configuration item: the sites whose pages may use the gateway. */
constexpr u32 kCfgIdAllowedOrigins = 0x00410001u;

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool AllDigits(const std::string &text)
{
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string ConfiguredList()
{
    char text[4096] = {0};
    u32 size = sizeof text;
    return KoCfgGetBuiltInString(kCfgIdAllowedOrigins, text, &size) == KO_R_OK ? std::string(text)
                                                                               : std::string();
}

} // namespace

bool OriginPolicy::Split(const std::string &text, Site &site, bool allowWildcard)
{
    const size_t sep = text.find("://");
    if (sep == std::string::npos || sep == 0)
        return false;
    site.scheme = Lower(text.substr(0, sep));
    if (!std::all_of(site.scheme.begin(), site.scheme.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '+' || c == '-' || c == '.';
        }))
        return false;
    const std::string rest = text.substr(sep + 3);
    size_t hostEnd;
    // An IPv6 host is cut at its bracket, as its own colons would pass for the port's:
    // "[::1]:8080" gives host "[::1]" and port "8080".
    if (!rest.empty() && rest[0] == '[') {
        hostEnd = rest.find(']');
        if (hostEnd == std::string::npos)
            return false;
        ++hostEnd;
    } else {
        hostEnd = rest.find(':');
        if (hostEnd == std::string::npos)
            hostEnd = rest.size();
    }
    site.host = Lower(rest.substr(0, hostEnd));
    if (site.host.empty() || site.host.find_first_of("/?#@ \t") != std::string::npos)
        return false;
    site.port.clear();
    if (hostEnd == rest.size())
        return true;
    if (rest[hostEnd] != ':')
        return false;
    site.port = rest.substr(hostEnd + 1);
    return AllDigits(site.port) || (allowWildcard && site.port == "*");
}

OriginPolicy::OriginPolicy(const std::string &list)
{
    size_t start = 0;
    // An empty last element is still tried, and Split rejects it; after the last one start is size
    // + 1, which ends the loop.
    while (start <= list.size()) {
        size_t end = list.find('|', start);
        if (end == std::string::npos)
            end = list.size();
        Site site;
        if (Split(list.substr(start, end - start), site, true))
            sites_.push_back(site);
        start = end + 1;
    }
}

const OriginPolicy &OriginPolicy::Configured()
{
    // Built on the first call, safely across threads; later changes to the stored list have no
    // effect on this process.
    static const OriginPolicy policy(ConfiguredList());
    return policy;
}

bool OriginPolicy::Allows(const char *origin, size_t length) const
{
    if (!origin)
        return false;
    Site asked;
    if (!Split(std::string(origin, length), asked, false))
        return false; /* "null" and anything else that names no site */
    for (const Site &site : sites_) {
        if (site.scheme == asked.scheme && site.host == asked.host &&
            (site.port == "*" || site.port == asked.port))
            return true;
    }
    return false;
}

} // namespace ws
} // namespace ko
