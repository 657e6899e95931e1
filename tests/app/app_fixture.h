// Shared by the application's tests: the application object a test needs, the names its settings are kept
// under, a trace capture, and byte arrays over memory or over files the test writes.
#ifndef PLENWOOD_TESTS_APP_APP_FIXTURE_H
#define PLENWOOD_TESTS_APP_APP_FIXTURE_H

#include "c/bytearray.h"
#include "c/bytestorage.h"
#include "c/gio.h"
#include "c/trace.h"

#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace app_test {

using Bytes = std::vector<uint8_t>;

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

// Writes the bytes to a file in the directory and returns its path.
inline QString writeFile(const QTemporaryDir& dir, const char* name, const Bytes& bytes)
{
    const QString path = dir.filePath(QString::fromLatin1(name));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    return path;
}

// A file of `size` bytes that takes no room on disk: every byte reads as 0.
inline QString sparseFile(const QTemporaryDir& dir, const char* name, uint64_t size)
{
    const QString path = dir.filePath(QString::fromLatin1(name));
    const int fd = open(path.toUtf8().constData(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
    return path;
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

// Collects the messages written to the trace while it lives.
class TraceCapture {
public:
    TraceCapture()
    {
        TraceSettings settings = {nullptr, TRACE_LEVEL_INFO, &TraceCapture::collect, this};
        EXPECT_EQ(TraceCreate(nullptr, &settings), RC_SUCCESS);
    }
    ~TraceCapture() { TraceDestroy(nullptr); }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return captured;
    }

private:
    static RC collect(void* context, const char* format, va_list arguments)
    {
        TraceCapture* self = static_cast<TraceCapture*>(context);
        char line[2048];
        vsnprintf(line, sizeof(line), format, arguments);
        std::lock_guard<std::mutex> hold(self->mutex);
        self->captured.push_back(line);
        return RC_SUCCESS;
    }
    std::mutex mutex;
    std::vector<std::string> captured;
};

} // namespace app_test

#endif
