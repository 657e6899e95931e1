// The update layer's tests and the application's update-checker tests share this: a feed server on the
// loopback address, a feed that announces a version, the messages Qt wrote, and a fixture that empties the
// update settings and stops the layer after each test.
#ifndef PLENWOOD_TESTS_SRC_UPDATE_UPDATE_FIXTURE_H
#define PLENWOOD_TESTS_SRC_UPDATE_UPDATE_FIXTURE_H

#include "Update/updatelayer.h"
#include "tests/src/widget_fixture.h"

#include <QApplication>
#include <QHash>
#include <QLabel>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

namespace update_test {

// Answers every request on the loopback address with one canned response, or holds requests
// unanswered until told to answer.
class FeedServer {
public:
    // Port 0 lets the system pick a free port, which url() then reads back, so tests never compete
    // for a fixed number. The server runs on the test's own event loop: nothing is accepted or
    // answered unless the test lets events run, for example through QTest::qWaitFor.
    FeedServer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] { acceptConnections(); });
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(server.serverPort()); }
    // The response is read at the moment of answering, so a held request gets whatever was set
    // last before release().
    void serve(const QByteArray& body, const QByteArray& status = "200 OK")
    {
        responseBody = body;
        responseStatus = status;
    }
    void hold() { holding = true; }
    // Answers held requests in the order they arrived and ends the holding, so later requests are
    // answered at once. The sockets are children of the server and nothing here deletes them
    // earlier, so the stored pointers outlast a client that has hung up.
    void release()
    {
        holding = false;
        for (QTcpSocket* socket : waiting)
            if (socket != nullptr)
                respond(socket);
        waiting.clear();
    }
    // Counts completed request headers, not connections.
    int requests() const { return requestCount; }

private:
    void acceptConnections()
    {
        // One signal may stand for several connections, so the loop takes them until none is left.
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                // A header can arrive in several parts, so each socket's bytes are gathered until
                // the blank line that ends it.
                QByteArray& received = pending[socket];
                received += socket->readAll();
                if (!received.contains("\r\n\r\n"))
                    return;
                received.clear();
                // Counted before the holding is looked at, so a test can wait for a request to
                // arrive while its answer is still held back.
                ++requestCount;
                if (holding)
                    waiting.push_back(socket);
                else
                    respond(socket);
            });
        }
    }
    void respond(QTcpSocket* socket)
    {
        socket->write(
            "HTTP/1.1 " + responseStatus + "\r\nContent-Type: application/rss+xml\r\nContent-Length: " +
            QByteArray::number(responseBody.size()) + "\r\nConnection: close\r\n\r\n" + responseBody);
        // Qt sends the bytes still waiting to be written before it closes the connection, so the
        // body is not cut off.
        socket->disconnectFromHost();
    }

    QTcpServer server;
    QByteArray responseBody;
    QByteArray responseStatus = "200 OK";
    bool holding = false;
    std::vector<QTcpSocket*> waiting;
    QHash<QTcpSocket*, QByteArray> pending;
    int requestCount = 0;
};

// The version goes unescaped into the title, the download address and the version attribute. A
// version containing markup must therefore come in already escaped, such as 9&lt;b&gt;x.
inline QByteArray feedAnnouncing(const char* version)
{
    return QByteArray(
               "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
               "<rss version=\"2.0\" xmlns:sparkle=\"https://tarnwick.example/xml-namespaces/sparkle\">"
               "<channel><title>Plenwood</title><item><title>Plenwood ") +
           version + "</title><enclosure url=\"https://tarnwick.example/downloads/plenwood-" + version +
           ".tar.gz\" sparkle:version=\"" + version +
           "\" type=\"application/octet-stream\"/></item></channel></rss>\n";
}

// Every message written to Qt's message output while a test runs.
inline QStringList& messages()
{
    // A static inside an inline function is one object for the whole program, so each source file
    // that includes this header sees the same list.
    static QStringList written;
    return written;
}

inline void keepMessage(QtMsgType, const QMessageLogContext&, const QString& text)
{
    messages().append(text);
}

// waitForHeading compares whole texts, so rewording a heading in the layer means changing it here
// as well.
const QString kNewVersion = QStringLiteral("A new version of Plenwood is available.");
const QString kUpToDate = QStringLiteral("Plenwood is up to date.");
const QString kFailed = QStringLiteral("The update check failed.");
const QString kChecking = QStringLiteral("Checking for updates...");

// A GUI application, the update settings emptied, messages collected; the layer stopped afterwards.
class UpdateLayer : public app_test::GuiTest {
protected:
    // The platform name comes first because Qt reads it while the application object is being
    // built. The feed variable is removed so that the developer's own environment cannot supply an
    // address.
    void SetUp() override
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qunsetenv("PLENWOOD_UPDATE_FEED_URL");
        app_test::GuiTest::SetUp();
        app_test::useApplicationNames();
        clearSettings();
        messages().clear();
        previousHandler = qInstallMessageHandler(keepMessage);
    }
    // The layer stops before the settings are emptied, so that a check still running cannot store
    // its time afterwards. The null arguments take back the address and details a test has set,
    // since that state outlives the fixture.
    void TearDown() override
    {
        win_sparkle_cleanup();
        win_sparkle_set_appcast_url(nullptr);
        win_sparkle_set_app_details(nullptr, nullptr, nullptr);
        clearSettings();
        qInstallMessageHandler(previousHandler);
        app_test::GuiTest::TearDown();
    }

    // QSettings removes the named group together with all keys below it.
    static void clearSettings() { app_test::settingsStore()->remove(QStringLiteral("Updates")); }
    // Finds the window by its object name and returns null when there is none. A hidden window is
    // found too, so a caller who cares about that must also ask isVisible().
    static QWidget* window()
    {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == QLatin1String("updateWindow"))
                return widget;
        return nullptr;
    }
    // Gives an empty string when the window or the label is missing, so it can be called before
    // the window exists.
    static QString text(const char* label)
    {
        QWidget* shown = window();
        QLabel* found = shown != nullptr ? shown->findChild<QLabel*>(QLatin1String(label)) : nullptr;
        return found != nullptr ? found->text() : QString();
    }
    // Keeps events running between looks, which lets both the local server and the update check
    // proceed.
    static bool waitForHeading(const QString& heading, int timeout = 30000)
    {
        return QTest::qWaitFor([&] { return text("headingLabel") == heading; }, timeout);
    }
    // Searches everything kept since the list was last cleared, not only the newest message.
    static bool logged(const QString& part)
    {
        for (const QString& message : messages())
            if (message.contains(part))
                return true;
        return false;
    }

    QtMessageHandler previousHandler = nullptr;
};

} // namespace update_test

#endif
