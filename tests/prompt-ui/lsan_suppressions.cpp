// The dialogs that the tests build in their own process leave the caches of
// GTK, Pango, fontconfig and X behind (fonts, types, themes), which are
// never freed; only leaks of our own code are of interest here.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig\nleak:libpango\nleak:libgtk-x11\nleak:libgdk\nleak:libglib\n"
           "leak:libgobject\nleak:libcairo\nleak:libX11\nleak:libharfbuzz\nleak:libgio\n";
}
