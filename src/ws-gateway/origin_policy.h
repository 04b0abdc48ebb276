/* Which web pages may open the gateway: the Origin of a WebSocket handshake
 * against the sites listed in the configuration store. */
#pragma once
#include <string>
#include <vector>

namespace ko {
namespace ws {

class OriginPolicy {
public:
    /* Sites separated by '|', each "scheme://host", "scheme://host:port" or
     * "scheme://host:*" (any port, or none); malformed entries are ignored. */
    explicit OriginPolicy(const std::string &list);

    /* The configured list (item 0x00410001), built once. */
    static const OriginPolicy &Configured();

    /* True when a page of this origin may connect. A browser always sends
     * its page's origin; "null" (sandboxed frames, files) never passes. */
    bool Allows(const char *origin, size_t length) const;

private:
    struct Site {
        std::string scheme, host, port; /* port "*": any */
    };
    static bool Split(const std::string &text, Site &site, bool allowWildcard);

    std::vector<Site> sites_;
};

} // namespace ws
} // namespace ko
