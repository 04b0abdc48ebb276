// Answers the PIN dialog that the demo page's verify with an empty PIN opens,
// as a person would: waits for the prompt window to take the keyboard focus,
// types the PIN with xdotool, keeps a screenshot of the dialog with the PIN
// typed and presses Return (OK).
//   demo_pin_dialog <pin> <dialog.ppm>
// Exits 0 once the dialog is answered and gone; gives up when its standard
// input closes (the browser check ended without the dialog).
#include <poll.h>
#include <stdio.h>

#include <string>

#include "xvfb_display.h"

namespace {

bool InputClosed()
{
    pollfd p = {0, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

int Fail(const char *what)
{
    fprintf(stderr, "demo_pin_dialog: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return Fail("usage: demo_pin_dialog <pin> <dialog.ppm>");
    const std::string pin = argv[1], shot = argv[2];
    kotest::WindowWatch watch;
    const Window w = watch.WaitFocused(InputClosed);
    if (!w)
        return Fail("no PIN dialog took the keyboard focus");
    const std::string window = std::to_string(w);
    const kotest::WindowImage before = kotest::Grab(window);
    kotest::Type(pin);
    // The typed PIN shows (as bullets) once the dialog has drawn it.
    if (!watch.Until([&] { return kotest::Grab(window).px != before.px; }, InputClosed))
        return Fail("the dialog did not show the typed PIN");
    if (kotest::Capture(window, shot) < 8)
        return Fail("the dialog could not be captured");
    kotest::Key("Return");
    if (!watch.WaitNoneShown())
        return Fail("the dialog stayed open after Return");
    printf("PIN dialog answered, screenshot: %s\n", shot.c_str());
    return 0;
}
