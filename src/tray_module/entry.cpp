// The tray application as a loadable module: the one symbol it exports is the entry that the
// executable calls on its road without arguments. Everything else in here (the desktop layer, the
// application and this module's own copies of the lower modules) stays hidden.
#include "shell/startup.h"

extern "C" __attribute__((visibility("default"))) int vigilwright_tray_main() { return shell::run_application(); }
