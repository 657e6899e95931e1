#include "plenwoodapplication.h"

#include "applicationresources.h"
#include "mainwindow.h"

#include "Update/dodava.h"

#include <QFileOpenEvent>
#include <QThreadPool>

PlenwoodApplication::PlenwoodApplication(int& argc, char** argv) : QApplication(argc, argv), file()
{
    initApplicationResources();

    // The loop ends with the last window; the tasks of windows still open must not keep the process (the
    // thread pool waits for them at exit) nor write to the trace after main has released it.
    connect(this, &QCoreApplication::aboutToQuit, this, [] {
        for (QWidget* widget : topLevelWidgets())
            if (MainWindow* window = qobject_cast<MainWindow*>(widget))
                window->cancelTasks();
        QThreadPool::globalInstance()->waitForDone();
    });

    // Only the first argument is a file to open; further ones are ignored. Its bytes go to the open as
    // they are: a name need not be valid UTF-8.
    QByteArray path;
    if (argc >= 2 && argv[1] != nullptr)
        path = QByteArray(argv[1]);

    MainWindow* window = new MainWindow(nullptr);
    if (!path.isEmpty())
        window->openPath(path);
    window->show();
}

bool PlenwoodApplication::openInNewWindow(const QString& fileName)
{
    MainWindow* window = new MainWindow(nullptr);
    window->openFile(fileName);
    window->show();
    return true;
}

VeskDodaVa::DodaVa* PlenwoodApplication::updateChecker()
{
    // No feed address and no details: the update layer supplies both.
    static VeskDodaVa::DodaVa checker(nullptr, QString(), QString(), QString(), QString());
    return &checker;
}

bool PlenwoodApplication::event(QEvent* event)
{
    if (event->type() == QEvent::FileOpen) {
        file = static_cast<QFileOpenEvent*>(event)->file();
        if (!file.isEmpty())
            return openInNewWindow(file);
    }
    return QApplication::event(event);
}
