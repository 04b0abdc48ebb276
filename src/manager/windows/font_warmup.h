/* Fonts made ready for a window's first text measurement, beside GTK's start.
 *
 * The first measurement of a text in a font finds its fonts (a fallback font
 * for the Chinese texts), opens and parses them and loads every glyph's
 * size; that held up showing the main window. Pango's font maps can be
 * handed from one thread to another, so a font map of its own is filled on
 * a thread with the texts the window will show and then becomes the GTK
 * thread's default, before any widget asks for one. */
#pragma once

#include <pango/pango.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

class CFontWarmup {
public:
    /* (font description, text) pairs, measured in that font. */
    using Samples = std::vector<std::pair<std::string, std::string>>;

    CFontWarmup() = default;
    ~CFontWarmup();
    CFontWarmup(const CFontWarmup &) = delete;
    CFontWarmup &operator=(const CFontWarmup &) = delete;

    /* Starts filling a font map with the samples on a thread of its own. */
    void Start(Samples samples);
    /* Waits for the thread and makes its font map the calling thread's
     * default; call on the GTK thread before the first window is built. */
    void Finish();

private:
    void Run(const Samples &samples);

    std::thread m_thread;
    PangoFontMap *m_map = nullptr;
};
