// Shared by the tests of the analysis views, windows and histogram: a GUI application and byte arrays over
// memory or over files the test writes.
#ifndef PLENWOOD_TESTS_APP_VISUALIZATION_FIXTURE_H
#define PLENWOOD_TESTS_APP_VISUALIZATION_FIXTURE_H

#include "c/bytearray.h"
#include "c/bytestorage.h"
#include "c/gio.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace visualization_test {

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

// A GUI application for the test's widgets, unless another test of the binary left one.
class GuiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QCoreApplication::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "app_tests";
            static char* argv[] = {name, nullptr};
            app = std::make_unique<QApplication>(argc, argv);
        }
    }
    void TearDown() override { app.reset(); }

    std::unique_ptr<QApplication> app;
};

} // namespace visualization_test

#endif
