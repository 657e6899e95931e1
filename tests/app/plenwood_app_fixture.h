// The application of the main window's and the application's tests: a PlenwoodApplication over a made-up
// command line, with the one window it opens; each test builds its own.
#ifndef PLENWOOD_TESTS_APP_PLENWOOD_APP_FIXTURE_H
#define PLENWOOD_TESTS_APP_PLENWOOD_APP_FIXTURE_H

#include "mainwindow.h"
#include "plenwoodapplication.h"
#include "tests/src/widget_fixture.h"

#include <QByteArray>
#include <QThreadPool>

#include <memory>
#include <vector>

namespace app_test {

class Application {
public:
    // The arguments follow the program name.
    explicit Application(std::vector<QByteArray> arguments = {})
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        words = std::move(arguments);
        words.insert(words.begin(), QByteArray("plenwood"));
        for (QByteArray& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        argc = static_cast<int>(words.size());
        app = std::make_unique<PlenwoodApplication>(argc, argv.data());
    }
    // The windows go first, then the tasks they started finish before the application does.
    ~Application()
    {
        deleteParentlessWindows();
        QThreadPool::globalInstance()->waitForDone();
    }
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    PlenwoodApplication& operator*() { return *app; }

    static std::vector<MainWindow*> windows() { return topLevelWindows<MainWindow>(); }
    static MainWindow* first() { return windows().at(0); }

private:
    // The application keeps argc and argv: they live as long as it does.
    std::vector<QByteArray> words;
    std::vector<char*> argv;
    int argc = 0;
    std::unique_ptr<PlenwoodApplication> app;
};

} // namespace app_test

#endif
