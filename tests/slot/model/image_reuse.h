// Lets a second process reuse a key's shared image however long its connect
// takes. A process reuses an image only when it was touched within the reuse
// window (800 ms), and a connect reads the key before it looks at the image:
// on a loaded machine that alone can outlast the window, and the peer builds
// the image afresh. Test builds read a wider window from the environment;
// create this before starting the peers that should reuse images (they
// inherit it), keep it for the test.
#pragma once

#include <stdlib.h>

namespace slottest {

class WideReuseWindow {
public:
    WideReuseWindow() { setenv("KO_TEST_IMAGE_REUSE_MS", "600000", 1); }
    ~WideReuseWindow() { unsetenv("KO_TEST_IMAGE_REUSE_MS"); }
    WideReuseWindow(const WideReuseWindow &) = delete;
    WideReuseWindow &operator=(const WideReuseWindow &) = delete;
};

} // namespace slottest
