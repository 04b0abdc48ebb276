// A program whose display goes while many of its threads use it: they are
// let go together and each finds the loss (as the prompt server's watch on
// the connection and a dialog's loop can at the same moment).
//
//   display_loss_race <threads>   ends with the status of a lost display
#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "display_loss.h"
#include "ko/runtime.h"

int main(int argc, char **argv)
{
    const int threads = argc > 1 ? atoi(argv[1]) : 0;
    if (threads < 1 || KoCommonLibInit() != KO_R_OK)
        return 2;
    EndOnDisplayLoss("race");
    std::atomic<int> ready{0};
    std::vector<std::thread> all;
    for (int i = 0; i < threads; ++i)
        all.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < threads)
                sched_yield();
            EndForLostDisplay();
        });
    for (std::thread &t : all)
        t.join(); // the program ends before any thread returns
    return 3;
}
