// Shared by the tests of the widgets and of the application: the application object a test needs, the names
// and the store its settings are kept under, a trace capture, and byte arrays over memory or over files the
// test writes.
#ifndef PLENWOOD_TESTS_SRC_WIDGET_FIXTURE_H
#define PLENWOOD_TESTS_SRC_WIDGET_FIXTURE_H

#include "c/bytearray.h"
#include "c/bytestorage.h"
#include "c/gio.h"
#include "c/trace.h"
#include "tests/c/bytes_fixture.h"

#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QSettings>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace app_test {

using Bytes = std::vector<uint8_t>;
using bytes_test::bytesOf;
using bytes_test::countingBytes;
using bytes_test::randomBytes;

// Collects the messages written to the trace while it lives.
using TraceCapture = bytes_test::TraceLines;

// One reference on an array, released at the end of the test.
struct ArrayHolder {
    ByteArray* array = nullptr;
    ~ArrayHolder()
    {
        if (array != nullptr)
            ByteArrayDestroy(array);
    }
};

inline void memoryArray(const Bytes& bytes, ArrayHolder* holder)
{
    ByteStorage* storage = nullptr;
    ASSERT_EQ(ByteArrayCreate(&holder->array), RC_SUCCESS);
    if (bytes.empty())
        return;
    ASSERT_EQ(ByteStorageCreateFromMemory(&storage, bytes.data(), bytes.size(), false), RC_SUCCESS);
    ASSERT_EQ(ByteArrayAppend(holder->array, storage), RC_SUCCESS);
    ASSERT_EQ(ByteStorageDestroy(storage), RC_SUCCESS);
}

inline void fileArray(const QString& path, ArrayHolder* holder)
{
    GioStream* stream = nullptr;
    ByteStorage* storage = nullptr;
    ASSERT_EQ(GioCreateFile(&stream), RC_SUCCESS);
    ASSERT_EQ(GioOpenFile(stream, GIO_OPEN_READ, path.toUtf8().constData()), RC_SUCCESS);
    ASSERT_EQ(ByteStorageCreateFromFile(&storage, stream), RC_SUCCESS);
    ASSERT_EQ(GioDestroy(stream), RC_SUCCESS);
    ASSERT_EQ(ByteArrayCreate(&holder->array), RC_SUCCESS);
    ASSERT_EQ(ByteArrayAppend(holder->array, storage), RC_SUCCESS);
    ASSERT_EQ(ByteStorageDestroy(storage), RC_SUCCESS);
}

// Writes the bytes to the file, replacing what it held.
inline void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

inline void writeFile(const QString& path, const Bytes& bytes)
{
    writeFile(path, QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<int>(bytes.size())));
}

// Writes the bytes to a file in the directory and returns its path.
inline QString writeFile(const QTemporaryDir& dir, const char* name, const Bytes& bytes)
{
    const QString path = dir.filePath(QString::fromLatin1(name));
    writeFile(path, bytes);
    return path;
}

// Makes the file `size` bytes long, taking no room on disk: every byte reads as 0.
inline void makeSparse(const QString& path, uint64_t size)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_TRUE(file.resize(static_cast<qint64>(size)));
}

// A sparse file of `size` bytes in the directory, as above.
inline QString sparseFile(const QTemporaryDir& dir, const char* name, uint64_t size)
{
    const QString path = dir.filePath(QString::fromLatin1(name));
    makeSparse(path, size);
    return path;
}

// Bytes this process has asked of read calls so far (rchar of /proc/self/io): what a test compares before and
// after to tell that a file was not read through.
inline uint64_t bytesReadByProcess()
{
    QFile io(QStringLiteral("/proc/self/io"));
    EXPECT_TRUE(io.open(QIODevice::ReadOnly));
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toULongLong();
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// `count` bytes of the text repeated.
inline Bytes repeated(const std::string& text, size_t count)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; i++)
        bytes[i] = static_cast<uint8_t>(text[i % text.size()]);
    return bytes;
}

// The application object of type App for a test, unless another test of the binary left one (null then).
template <typename App> std::unique_ptr<App> makeTestApplication()
{
    if (QCoreApplication::instance() != nullptr)
        return nullptr;
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    return std::make_unique<App>(argc, argv);
}

// An application object of type App for the test, made as above and gone when the test ends.
template <typename App> class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override { app = makeTestApplication<App>(); }
    void TearDown() override { app.reset(); }

    std::unique_ptr<App> app;
};

// A GUI application for the test's widgets.
using GuiTest = ApplicationTest<QApplication>;

// The organization and application names the application's settings are kept under.
inline void useApplicationNames()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Tarnwick"));
    QCoreApplication::setApplicationName(QStringLiteral("Plenwood"));
}

// Every test of the binary keeps its settings below a temporary directory (settings_home.cpp); this is
// its path.
QString settingsHomePath();

// Points the native and the INI settings of the user scope at the directory.
void useSettingsDirectory(const QString& path);

// The application's own settings store, as the application opens it.
std::unique_ptr<QSettings> settingsStore();

// Deletes the windows without a parent; deleting one may delete others (a main window its menus and
// dialogs), so only those still there go.
inline void deleteParentlessWindows()
{
    QList<QPointer<QWidget>> windows;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->parentWidget() == nullptr)
            windows << widget;
    for (const QPointer<QWidget>& window : windows)
        delete window.data();
}

// The top-level widgets that are a T.
template <typename T> std::vector<T*> topLevelWindows()
{
    std::vector<T*> found;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (T* window = qobject_cast<T*>(widget))
            found.push_back(window);
    return found;
}

} // namespace app_test

#endif
