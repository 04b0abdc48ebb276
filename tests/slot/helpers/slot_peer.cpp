// Another process running the slot service with the test model, for the
// tests where two processes share a key (commands: model/peer_main.h, and
//   init <product id hex> <events file>  -> <result>).
#include "peer_main.h"

int main()
{
    return slottest::RunPeer({
        {"init",
         [](std::istringstream &in) {
             u32 product = 0;
             std::string events;
             in >> std::hex >> product >> events;
             slottest::InstallModel(product, events);
             printf("%08X\n", SlotLibInit());
         }},
    });
}
