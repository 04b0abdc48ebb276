#include "font_warmup.h"

#include <pango/pangocairo.h>

CFontWarmup::~CFontWarmup()
{
    if (m_thread.joinable())
        m_thread.join();
    if (m_map)
        g_object_unref(m_map);
}

void CFontWarmup::Start(Samples samples)
{
    if (m_thread.joinable() || m_map)
        return;
    m_thread = std::thread([this, s = std::move(samples)] { Run(s); });
}

void CFontWarmup::Run(const Samples &samples)
{
    PangoFontMap *map = pango_cairo_font_map_new();
    PangoContext *context = pango_font_map_create_context(map);
    for (const auto &[font, text] : samples) {
        if (text.empty())
            continue;
        PangoFontDescription *desc = pango_font_description_from_string(font.c_str());
        PangoLayout *layout = pango_layout_new(context);
        pango_layout_set_font_description(layout, desc);
        pango_layout_set_text(layout, text.c_str(), -1);
        // Measuring shapes the text: the fonts are found and opened and the
        // glyphs' sizes loaded and kept in the map's fonts.
        int width = 0, height = 0;
        pango_layout_get_pixel_size(layout, &width, &height);
        g_object_unref(layout);
        pango_font_description_free(desc);
    }
    g_object_unref(context);
    m_map = map;
}

void CFontWarmup::Finish()
{
    if (!m_thread.joinable())
        return;
    m_thread.join();
    if (!m_map)
        return;
    // The map is the GTK thread's from here on; the filling thread has ended.
    pango_cairo_font_map_set_default(PANGO_CAIRO_FONT_MAP(m_map));
    g_object_unref(m_map);
    m_map = nullptr;
}
