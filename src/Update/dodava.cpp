/*
 * Maps an object's lifetime and properties onto the update layer, which holds all the state; the
 * object itself stores none. The layer is shared by the whole process, so destroying one such
 * object stops it for any other. Construction and destruction belong on the application's thread,
 * with the application object alive.
 */
#include "dodava.h"

#include "updatelayer.h"

#include <QDebug>

#include <string>

namespace VeskDodaVa {

DodaVa::DodaVa(QObject* parent, const QString& appcastUrl, const QString& companyName, const QString& appName,
               const QString& version)
    : QObject(parent)
{
    qDebug() << "     +++ [Lib] {DodaVa}: constructor";
    // The temporary string lasts until the call returns, and the layer keeps its own copy.
    if (!appcastUrl.isEmpty())
        win_sparkle_set_appcast_url(appcastUrl.toStdString().c_str());
    if (!companyName.isEmpty()) {
        const std::wstring company = companyName.toStdWString();
        const std::wstring application = appName.toStdWString();
        const std::wstring programVersion = version.toStdWString();
        // Index 0 of an empty std::wstring is its terminating zero, so empty texts log 0.
        qDebug().nospace() << "     *** [Lib] {DodaVa}: setting   infos " << static_cast<int>(company[0])
                           << ' ' << static_cast<int>(application[0]) << ' '
                           << static_cast<int>(programVersion[0]);
        win_sparkle_set_app_details(company.c_str(), application.c_str(), programVersion.c_str());
    }
    // Starting comes last because it schedules the automatic check at once, so the address and
    // details must already be in place.
    win_sparkle_init();
}

DodaVa::~DodaVa()
{
    qDebug() << "     --- [Lib] {DodaVa}: destructor";
    win_sparkle_cleanup();
}

void DodaVa::checkNow(bool silent)
{
    qDebug() << "     *** [Lib] {DodaVa}: check for updates";
    win_sparkle_check_update_with_ui();
}

bool DodaVa::automatic() const
{
    return win_sparkle_get_automatic_check_for_updates() == 1;
}

void DodaVa::setAutomatic(bool automatic)
{
    qDebug() << "     *** [Lib] {DodaVa}: setting auto update" << automatic;
    win_sparkle_set_automatic_check_for_updates(automatic ? 1 : 0);
}

int DodaVa::interval() const
{
    return win_sparkle_get_update_check_interval();
}

// The layer raises values under an hour: setting 60 logs 60 but reads back as 3600.
void DodaVa::setInterval(int seconds)
{
    qDebug().nospace() << "     *** [Lib] {DodaVa}: set interval to " << seconds;
    win_sparkle_set_update_check_interval(seconds);
}

} // namespace VeskDodaVa
