// KoKeyManager: the key owner's desktop tool for keys, certificates, PINs
// and fingerprints. It takes no options of its own; GTK gets the arguments.
#include "manager_app.h"

int main(int argc, char **argv) { return CManagerToolApp::Main(argc, argv); }
