#include "resources/resources.h"

#include <QtCore/QtGlobal>

void InitResources()
{
    // The name is the base name of resources.qrc; the macro must stand in a
    // function of the global namespace.
    Q_INIT_RESOURCE(resources);
    Q_INIT_RESOURCE(translations);
}
