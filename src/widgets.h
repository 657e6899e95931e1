// The widget library of the application: the hex editor, helpers, panels and preferences.
#ifndef PLENWOOD_WIDGETS_H
#define PLENWOOD_WIDGETS_H

namespace Plenwood {
// The version shown by the about box and announced to the update layer.
inline constexpr const char* kVersion = "1.1";
} // namespace Plenwood

#endif
