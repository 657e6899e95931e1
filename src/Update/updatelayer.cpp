#include "updatelayer.h"

#include "updateservice.h"

#include "src/widgets.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <QString>
#include <QThread>
#include <QVariant>

namespace {
Q_LOGGING_CATEGORY(updateLog, "src/Update/updatelayer")
}

// The feed's address is a build setting (cmake -DPLENWOOD_UPDATE_FEED_URL=...); this is the default.
#ifndef PLENWOOD_UPDATE_FEED_URL
#define PLENWOOD_UPDATE_FEED_URL "https://tarnwick.example/downloads/windows/appcast-64.xml"
#endif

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

static void writeSetting(const char* name, const QVariant& value)
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.setValue(settingsKey(name), value);
}

// Addresses and names may be set from any thread before the layer starts; checks read them later.
struct LayerDetails {
    QMutex mutex;
    QString feedUrl;
    QString companyName;
    QString applicationName;
    QString version;
};

static LayerDetails& details()
{
    static LayerDetails layerDetails;
    return layerDetails;
}

// Touched only on the application's thread.
static UpdateService* runningService = nullptr;

static bool onApplicationThread()
{
    const QCoreApplication* application = QCoreApplication::instance();
    return application != nullptr && QThread::currentThread() == application->thread();
}

// A changed setting takes effect at once when it is made where the layer runs; otherwise the layer
// sees it at its next look, within the hour.
static void rescheduleRunningService()
{
    if (onApplicationThread() && runningService != nullptr)
        runningService->scheduleAutomaticCheck();
}

void win_sparkle_set_automatic_check_for_updates(int state)
{
    writeSetting("AutomaticCheck", state != 0 ? 1 : 0);
    rescheduleRunningService();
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
    rescheduleRunningService();
}

int win_sparkle_get_update_check_interval(void)
{
    // A hand-edited value that is no positive number would make the checker spin; use the default.
    bool ok = false;
    const int interval = readSetting("CheckInterval").toInt(&ok);
    return ok && interval > 0 ? interval : kDefaultCheckInterval;
}

time_t win_sparkle_get_last_check_time(void)
{
    return static_cast<time_t>(UpdateLayer::lastCheckTime());
}

void win_sparkle_set_appcast_url(const char* url)
{
    LayerDetails& layer = details();
    QMutexLocker lock(&layer.mutex);
    layer.feedUrl = url != nullptr ? QString::fromUtf8(url) : QString();
}

static QString fromWide(const wchar_t* text)
{
    return text != nullptr ? QString::fromWCharArray(text) : QString();
}

void win_sparkle_set_app_details(const wchar_t* company_name, const wchar_t* app_name,
                                 const wchar_t* app_version)
{
    LayerDetails& layer = details();
    QMutexLocker lock(&layer.mutex);
    layer.companyName = fromWide(company_name);
    layer.applicationName = fromWide(app_name);
    layer.version = fromWide(app_version);
}

// The layer's widgets and network objects must go before the application object does; Qt runs its
// post routines at the start of the application object's destruction, while it is still whole.
static void stopAtApplicationEnd()
{
    win_sparkle_cleanup();
}

void win_sparkle_init(void)
{
    if (runningService != nullptr && onApplicationThread())
        return;
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr || !onApplicationThread()) {
        qCWarning(updateLog) << "update layer: not started: it needs the application object and its thread";
        return;
    }
    runningService = new UpdateService;
    qAddPostRoutine(stopAtApplicationEnd);
    qCDebug(updateLog) << "update layer: started";
    runningService->scheduleAutomaticCheck();
}

void win_sparkle_cleanup(void)
{
    if (runningService == nullptr)
        return;
    if (!onApplicationThread()) {
        qCWarning(updateLog) << "update layer: not stopped: it is stopped on the application's thread";
        return;
    }
    UpdateService* service = runningService;
    runningService = nullptr;
    qRemovePostRoutine(stopAtApplicationEnd);
    delete service;
    qCDebug(updateLog) << "update layer: stopped";
}

void win_sparkle_check_update_with_ui(void)
{
    if (runningService == nullptr || !onApplicationThread()) {
        qCWarning(updateLog) << "update layer: no check: the layer is not started";
        return;
    }
    runningService->checkWithUserInterface();
}

// A detail the program set, or when it set none, what fallback gives (asked outside the lock).
template <typename Fallback> static QString detailOr(QString LayerDetails::*field, Fallback fallback)
{
    {
        LayerDetails& layer = details();
        QMutexLocker lock(&layer.mutex);
        if (!(layer.*field).isEmpty())
            return layer.*field;
    }
    return fallback();
}

namespace UpdateLayer {

QString feedAddress()
{
    return detailOr(&LayerDetails::feedUrl, [] {
        const QString fromEnvironment = qEnvironmentVariable("PLENWOOD_UPDATE_FEED_URL");
        return !fromEnvironment.isEmpty() ? fromEnvironment : QStringLiteral(PLENWOOD_UPDATE_FEED_URL);
    });
}

QString applicationName()
{
    return detailOr(&LayerDetails::applicationName, [] { return QCoreApplication::applicationName(); });
}

QString applicationVersion()
{
    return detailOr(&LayerDetails::version, [] { return QString::fromLatin1(Plenwood::kVersion); });
}

qint64 lastCheckTime()
{
    bool ok = false;
    const qint64 seconds = readSetting("LastCheckTime").toLongLong(&ok);
    return ok && seconds >= 0 ? seconds : -1;
}

void recordCheckTime(qint64 secondsSinceEpoch)
{
    writeSetting("LastCheckTime", secondsSinceEpoch);
}

} // namespace UpdateLayer
