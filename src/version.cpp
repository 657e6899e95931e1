#include "src/widgets.h"

// Keeps the widget library non-empty while its first widgets are written.
const char* const kPlenwoodWidgetsVersion = Plenwood::kVersion;
