/* KoWsGateway: web pages reach the key through a WebSocket on loopback port
 * 8666, each request handed to the installed host bridge. */
#include "../gateway_server.h"
#include "ko/build_config.h"

int main()
{
    return static_cast<int>(ko::ws::RunGateway(KO_INSTALL_DIR "libKoHostBridge.so", 8666));
}
