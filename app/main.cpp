#include "plenwoodapplication.h"

#include "c/trace.h"

int main(int argc, char* argv[])
{
    // The trace exists before anything that could fail; without it the program still runs.
    const TraceSettings settings = {"Plenwood.trc", TRACE_LEVEL_FATAL, nullptr, nullptr};
    TraceCreate(nullptr, &settings);

    QCoreApplication::setApplicationName(QStringLiteral("Plenwood"));
    QCoreApplication::setOrganizationName(QStringLiteral("Tarnwick"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("tarnwick.example"));

    int result = 0;
    {
        PlenwoodApplication application(argc, argv);
        result = application.exec();
        TraceDestroy(nullptr);
    }
    return result;
}
