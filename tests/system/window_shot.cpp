// A screenshot of one window of the suite's X server, kept as an artifact:
//
//   window_shot <window id> <file.ppm>
//
// Exits 1 when the window could not be read or shows fewer than two colours.
#include <stdio.h>

#include "xvfb_display.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s <window id> <file.ppm>\n", argv[0]);
        return 2;
    }
    const size_t colours = kotest::Capture(argv[1], argv[2]);
    printf("%zu colours\n", colours);
    return colours >= 2 ? 0 : 1;
}
