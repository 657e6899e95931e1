#ifndef PLENWOOD_APPLICATIONRESOURCES_H
#define PLENWOOD_APPLICATIONRESOURCES_H

// Registers the application's Qt resources (icons, logo, licences page). The application lives in a
// static library, whose resource object the linker would otherwise leave out; calling this more
// than once is harmless.
void initApplicationResources();

#endif
