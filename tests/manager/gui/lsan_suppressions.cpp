// GTK, Pango and fontconfig keep process-wide caches (fonts, types, themes)
// that they never free; only leaks of our own code are of interest here.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig\nleak:libpango\nleak:libgtk-x11\nleak:libgdk\nleak:libglib\n"
           "leak:libgobject\nleak:libcairo\nleak:libX11\nleak:libharfbuzz\nleak:libgio\n"
           "leak:libcrypto\n";
}
