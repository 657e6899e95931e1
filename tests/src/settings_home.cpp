// Every test of the widgets' and the application's binaries writes its settings below a temporary directory,
// never into the user's: the update layer's and the hex editor's tests rely on it as much as the preferences'
// tests.
#include "tests/src/widget_fixture.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

std::unique_ptr<QTemporaryDir>& home()
{
    static std::unique_ptr<QTemporaryDir> directory;
    return directory;
}

class TemporarySettingsHome : public ::testing::Environment {
public:
    void SetUp() override
    {
        home() = std::make_unique<QTemporaryDir>();
        qputenv("XDG_CONFIG_HOME", home()->path().toUtf8());
        app_test::useSettingsDirectory(home()->path());
    }
    void TearDown() override { home().reset(); }
};

::testing::Environment* const settingsHome = ::testing::AddGlobalTestEnvironment(new TemporarySettingsHome);

} // namespace

namespace app_test {

QString settingsHomePath()
{
    return home()->path();
}

void useSettingsDirectory(const QString& path)
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path);
}

std::unique_ptr<QSettings> settingsStore()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QStringLiteral("Tarnwick"), QStringLiteral("Plenwood"));
}

} // namespace app_test
