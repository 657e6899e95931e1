/*
 * Runs the Qt resource initialiser outside any namespace, as the macro requires.
 */
#include "applicationresources.h"

#include <QtGlobal>

void initApplicationResources()
{
    Q_INIT_RESOURCE(resources);
}
