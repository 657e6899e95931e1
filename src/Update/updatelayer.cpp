#include "updatelayer.h"

#include <QCoreApplication>
#include <QSettings>
#include <QString>
#include <QVariant>

static const int kMinimumCheckInterval = 3600;
static const int kDefaultCheckInterval = 86400;

// A settings object per call keeps the functions safe on any thread and usable before the layer starts;
// the settings files are shared within the process, so every object sees the same values.
static QString settingsKey(const char* name)
{
    return QStringLiteral("Updates/") + QLatin1String(name);
}

static QVariant readSetting(const char* name)
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    return settings.value(settingsKey(name));
}

static void writeSetting(const char* name, int value)
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.setValue(settingsKey(name), value);
}

void win_sparkle_set_automatic_check_for_updates(int state)
{
    writeSetting("AutomaticCheck", state != 0 ? 1 : 0);
}

int win_sparkle_get_automatic_check_for_updates(void)
{
    bool ok = false;
    const int state = readSetting("AutomaticCheck").toInt(&ok);
    return ok && state != 0 ? 1 : 0;
}

void win_sparkle_set_update_check_interval(int interval)
{
    writeSetting("CheckInterval", interval < kMinimumCheckInterval ? kMinimumCheckInterval : interval);
}

int win_sparkle_get_update_check_interval(void)
{
    // A hand-edited value that is no positive number would make the checker spin; use the default.
    bool ok = false;
    const int interval = readSetting("CheckInterval").toInt(&ok);
    return ok && interval > 0 ? interval : kDefaultCheckInterval;
}
