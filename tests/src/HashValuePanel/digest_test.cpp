/*
 * Checks the MD5, SHA1 and SHA256 digests at three levels: the incremental hash objects, the
 * compute() function that reads a byte array piece by piece, and the task that runs the three
 * kinds on the thread pool. Expected digests come from published vectors or from OpenSSL's
 * one-shot call over the same bytes. compute() reports a progress text for each piece and looks at
 * a cancel flag between pieces, and the tests use those texts to tell how far a run got. The
 * task's reports reach a receiver through queued signals, so task tests must let the event loop
 * run before they judge what was reported.
 */
#include "HashValuePanel/hashvaluemd5.h"
#include "HashValuePanel/hashvaluesha1.h"
#include "HashValuePanel/hashvaluesha256.h"
#include "HashValuePanel/hashvaluetask.h"
#include "c/bytearray.h"
#include "c/gio.h"
#include "c/mem.h"
#include "c/trace.h"
#include "tests/src/pool_fixture.h"
#include "tests/src/widget_fixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

using app_test::ArrayHolder;
using app_test::Bytes;
using app_test::PoolBlocker;
using app_test::PoolLimit;
using app_test::randomBytes;
using app_test::TraceCapture;

// One start of a task runs these three kinds, which is why the waits further down look for three
// digests or three failures.
const int kTypes[] = {HASH_VALUE_TYPE_MD5, HASH_VALUE_TYPE_SHA1, HASH_VALUE_TYPE_SHA256};
// compute() reads and reports in steps of this size, so the lengths just below, at and above it
// are the ones that matter.
const uint64_t kPiece = HashValueTask::pieceSize;

// Whatever is neither MD5 nor SHA1 falls through to SHA256, so pass only the types listed above.
const EVP_MD* libraryDigest(int type)
{
    return type == HASH_VALUE_TYPE_MD5 ? EVP_md5() : type == HASH_VALUE_TYPE_SHA1 ? EVP_sha1() : EVP_sha256();
}

// The library's one-shot digest of the bytes, as lower-case hex.
QString oneShot(int type, const uint8_t* data, size_t length)
{
    // The buffer has room for the library's longest digest; size then says how many bytes were
    // written, 16, 20 or 32 for the three kinds.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data, length, digest, &size, libraryDigest(type), nullptr), 1);
    // The hex text is built here rather than with HashValue::bytesToHexString, so a mistake in
    // that function cannot cancel itself out in the comparisons.
    QString text;
    for (unsigned int i = 0; i < size; i++)
        text += QString::asprintf("%02x", digest[i]);
    return text;
}

// An array of `copies` pieces, each the same zero-filled memory storage of `size` bytes: a big array read
// by pointer, without copies or files.
void repeatedZeros(uint64_t size, int copies, ArrayHolder* holder)
{
    // The storage is appended again and again, so an array of 50 pieces needs the memory of one.
    // The array keeps its own references, which is why the creator's can be dropped at the end.
    ByteStorage* storage = nullptr;
    EXPECT_EQ(ByteStorageCreateFromMemory(&storage, MemAllocZero(size), size, true), RC_SUCCESS);
    EXPECT_EQ(ByteArrayCreate(&holder->array), RC_SUCCESS);
    for (int i = 0; i < copies; i++)
        EXPECT_EQ(ByteArrayAppend(holder->array, storage), RC_SUCCESS);
    ByteStorageDestroy(storage);
}

TEST(HashValue, PublishedVectorsOfEmptyAndAbc)
{
    struct Case {
        int type;
        const char* empty;
        const char* abc;
    };
    const Case cases[] = {
        {HASH_VALUE_TYPE_MD5, "d41d8cd98f00b204e9800998ecf8427e", "900150983cd24fb0d6963f7d28e17f72"},
        {HASH_VALUE_TYPE_SHA1, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {HASH_VALUE_TYPE_SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<HashValue> hash(HashValue::create(c.type));
        ASSERT_NE(hash, nullptr);
        // An object that has not finished has no digest text, which keeps callers from showing a
        // half-done one.
        EXPECT_TRUE(hash->value().isEmpty()) << "before finish";
        // Finishing right after init, without an update, is a legal run and gives the digest of no
        // bytes.
        hash->init();
        hash->finish();
        EXPECT_EQ(hash->value(), QLatin1String(c.empty)) << hash->name().toStdString();
        // init again starts afresh on the same object.
        hash->init();
        hash->update(reinterpret_cast<const uint8_t*>("abc"), 3);
        hash->finish();
        EXPECT_EQ(hash->value(), QLatin1String(c.abc)) << hash->name().toStdString();
        EXPECT_FALSE(hash->failed());
    }
}

TEST(HashValue, NamesAndKindsOfTheThreeClasses)
{
    EXPECT_EQ(HashValueMd5(nullptr).name(), QLatin1String("MD5"));
    EXPECT_EQ(HashValueSha1(nullptr).name(), QLatin1String("SHA1"));
    EXPECT_EQ(HashValueSha256(nullptr).name(), QLatin1String("SHA256"));
    // Three follows the last valid kind and -1 precedes the first. Unknown kinds give a null
    // pointer, so callers that take a type from elsewhere must check it.
    EXPECT_EQ(HashValue::create(3), nullptr);
    EXPECT_EQ(HashValue::create(-1), nullptr);
}

TEST(HashValue, PiecesOfAnyLengthGiveTheDigestOfTheWhole)
{
    // The three algorithms work on 64-byte blocks, and 10007 is 156 blocks plus 23 bytes, so the
    // last block is partial. The splits add up to 10007 and put cuts on a block boundary (64, 64),
    // one byte before it (63, 1) and inside a block (5000). The zero lengths must change nothing.
    const Bytes data = randomBytes(10007, 1);
    const std::vector<std::vector<size_t>> splits = {
        {10007}, {0, 1, 10006}, {5000, 0, 5007}, {64, 64, 9879}, {63, 1, 9943}};
    for (int type : kTypes) {
        const QString expected = oneShot(type, data.data(), data.size());
        for (const std::vector<size_t>& split : splits) {
            std::unique_ptr<HashValue> hash(HashValue::create(type));
            hash->init();
            size_t at = 0;
            for (size_t length : split) {
                hash->update(data.data() + at, length);
                at += length;
            }
            hash->finish();
            EXPECT_EQ(hash->value(), expected) << hash->name().toStdString() << " in " << split.size();
        }
    }
}

TEST(HashValue, HexTextIsTwoLowerCaseDigitsPerByte)
{
    // 0x0F needs its leading zero and 0xA0 its trailing one. Without padding the text would be
    // shorter and two different digests could look alike.
    const uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
    EXPECT_EQ(HashValue::bytesToHexString(bytes, 4), QLatin1String("000fa0ff"));
    EXPECT_EQ(HashValue::bytesToHexString(bytes, 0), QString());
    Bytes all(256);
    for (int v = 0; v < 256; v++)
        all[v] = static_cast<uint8_t>(v);
    QString expected;
    for (int v = 0; v < 256; v++)
        expected += QString::number(v, 16).rightJustified(2, QLatin1Char('0'));
    EXPECT_EQ(HashValue::bytesToHexString(all.data(), all.size()), expected);
}

TEST(HashValue, StepsOutOfOrderFailWithoutAValue)
{
    // Without init the library context holds no digest: feeding it must not crash, and no text that looks
    // like a digest may come out.
    TraceCapture trace;
    // The first update fails and marks the object. The second update and the finish then fail
    // silently, so the trace below has a single line for this object.
    HashValueSha256 hash(nullptr);
    hash.update(reinterpret_cast<const uint8_t*>("abc"), 3);
    hash.update(reinterpret_cast<const uint8_t*>("abc"), 3);
    hash.finish();
    EXPECT_TRUE(hash.failed());
    EXPECT_TRUE(hash.value().isEmpty());

    HashValueMd5 twice(nullptr);
    twice.init();
    twice.finish();
    EXPECT_FALSE(twice.value().isEmpty());
    twice.finish(); // a second final step without init
    EXPECT_TRUE(twice.failed());
    // The refused finish also takes away the digest the first finish produced, so a stale value
    // cannot pass for the result of the failed step.
    EXPECT_TRUE(twice.value().isEmpty());

    // One line per failed object and step, in the system's wording; the repeated update stays silent.
    EXPECT_EQ(trace.lines(),
              (std::vector<std::string>{"Error updating SHA256 hash", "Error finishing MD5 hash"}));

    // A new init clears the failure along with the old state.
    twice.init();
    twice.finish();
    EXPECT_FALSE(twice.failed()) << "the object stays usable";
    EXPECT_EQ(twice.value(), QLatin1String("d41d8cd98f00b204e9800998ecf8427e"));
}

// The digest and the progress texts of compute().
struct Computed {
    // Neither starting value is one a successful run leaves behind, so a test can see whether
    // compute() wrote the digest at all.
    RC rc = -1;
    QString digest = QStringLiteral("untouched");
    QStringList progress;
};

// Runs compute() and records each progress text before handing it to the optional callback. A
// callback that sets the cancel flag therefore still has its own text counted.
Computed compute(ByteArray* array, int type, const std::atomic<bool>* cancel = nullptr,
                 std::function<void(const QString&)> also = {})
{
    Computed result;
    result.rc = HashValueTask::compute(
        array, type,
        [&](const QString& text) {
            result.progress.append(text);
            if (also)
                also(text);
        },
        cancel, &result.digest);
    return result;
}

// The texts for a run of that many pieces, each one dot longer than the last: 3 gives
// "Computing...", "Computing....", "Computing.....". This holds up to 19 pieces, after which
// compute() changes its wording.
QStringList computingTexts(int pieces)
{
    QStringList texts;
    QString text = QStringLiteral("Computing...");
    for (int i = 0; i < pieces; i++) {
        texts.append(text);
        text += QLatin1Char('.');
    }
    return texts;
}

TEST(HashValueCompute, FilesAroundThePieceSizeMatchTheOneShotDigest)
{
    // Sized for the longest case; the shorter ones are compared against a prefix of the same
    // bytes.
    const Bytes data = randomBytes(2 * kPiece + 1, 7);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Lengths on both sides of one and two piece sizes, cut from one file by deleting its tail.
    const uint64_t lengths[] = {2 * kPiece + 1, kPiece + 1, kPiece, kPiece - 1, 3, 0};
    ArrayHolder array;
    ASSERT_NO_FATAL_FAILURE(app_test::fileArray(app_test::writeFile(dir, "data", data), &array));
    // Tracks the array's length, which can only shrink here, so the lengths must stay in
    // descending order. The first equals the full size and deletes nothing.
    uint64_t current = data.size();
    for (uint64_t length : lengths) {
        if (length < current) {
            const BYTEARRAYRANGE tail = {length, current - length};
            ASSERT_EQ(ByteArrayDeleteRange(array.array, &tail), RC_SUCCESS);
            current = length;
        }
        // Rounds up: kPiece + 1 bytes make 2 pieces and exactly kPiece makes 1. An empty array
        // still sends one progress text, hence the special case.
        const int pieces = length == 0 ? 1 : static_cast<int>((length + kPiece - 1) / kPiece);
        for (int type : kTypes) {
            const Computed got = compute(array.array, type);
            ASSERT_EQ(got.rc, RC_SUCCESS);
            EXPECT_EQ(got.digest, oneShot(type, data.data(), length))
                << "type " << type << " length " << length;
            EXPECT_EQ(got.progress, computingTexts(pieces)) << "length " << length;
        }
    }
}

TEST(HashValueCompute, SparseFileDigestsAsZeros)
{
    const uint64_t size = kPiece + 4096;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ArrayHolder array;
    ASSERT_NO_FATAL_FAILURE(app_test::fileArray(app_test::sparseFile(dir, "sparse", size), &array));
    // Holes in a sparse file read as zeros, so the digest must equal that of a real buffer of
    // zeros. The size runs past one piece, so the hole is also read across a piece boundary.
    const Bytes zeros(size, 0);
    const Computed got = compute(array.array, HASH_VALUE_TYPE_SHA256);
    ASSERT_EQ(got.rc, RC_SUCCESS);
    EXPECT_EQ(got.digest, oneShot(HASH_VALUE_TYPE_SHA256, zeros.data(), zeros.size()));
}

TEST(HashValueCompute, LongRunsSayStillComputingAndStopWhenCancelled)
{
    // Twenty-two pieces: after 19 dots the text is 31 characters long and gives way before it is sent.
    ArrayHolder array;
    repeatedZeros(kPiece, 22, &array);
    std::atomic<bool> cancel(false);
    const Computed got = compute(array.array, HASH_VALUE_TYPE_MD5, &cancel, [&](const QString&) {});
    ASSERT_EQ(got.rc, RC_SUCCESS);
    // "Computing..." has 12 characters and grows by one per piece, so the 19th text has 30. The
    // 20th would have 31 and is replaced by the second wording, which then starts again at three
    // dots: 19 + 3 = 22 texts.
    QStringList expected = computingTexts(19);
    expected << QStringLiteral("still computing...") << QStringLiteral("still computing....")
             << QStringLiteral("still computing.....");
    EXPECT_EQ(got.progress, expected);

    // The third text is the first to end in five dots, so the flag goes up during the third piece.
    // The run must stop before a fourth text and leave the digest alone.
    Computed stopped = compute(array.array, HASH_VALUE_TYPE_MD5, &cancel, [&](const QString& text) {
        if (text.endsWith(QLatin1String(".....")))
            cancel = true;
    });
    EXPECT_EQ(stopped.rc, RC_CANCELED);
    EXPECT_EQ(stopped.digest, QLatin1String("untouched"));
    EXPECT_EQ(stopped.progress.size(), 3);

    // The flag is still set from the run before, so compute() has to notice it before it reports
    // its first piece.
    const Computed before = compute(array.array, HASH_VALUE_TYPE_MD5, &cancel);
    EXPECT_EQ(before.rc, RC_CANCELED);
    EXPECT_TRUE(before.progress.isEmpty());
}

TEST(HashValueCompute, FileThatShrankGivesNoDigest)
{
    TraceCapture trace;
    const Bytes data = randomBytes(kPiece + 100, 3);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = app_test::writeFile(dir, "data", data);
    ArrayHolder array;
    ASSERT_NO_FATAL_FAILURE(app_test::fileArray(path, &array));
    // The array was made while the file had kPiece + 100 bytes and still expects them. The first
    // piece reads in full, the second finds 10 of its 100 bytes.
    ASSERT_TRUE(QFile::resize(path, kPiece + 10));
    for (int type : kTypes) {
        const Computed got = compute(array.array, type);
        EXPECT_NE(got.rc, RC_SUCCESS);
        // A short read has to be told apart from a cancelled run, because the first is reported to
        // the user of the task and the second is not.
        EXPECT_NE(got.rc, RC_CANCELED);
        EXPECT_EQ(got.digest, QLatin1String("untouched"));
        // The progress text goes out before the piece is read, so the piece that fails has been
        // announced as well.
        EXPECT_EQ(got.progress.size(), 2) << "the second piece is the short one";
    }
    EXPECT_FALSE(trace.lines().empty());
}

// Records, on whatever thread runs it, what a HashValueTask reports.
class Receiver : public QObject {
public:
    // Progress and digests arrive through the same signal, so nothing but the wording of text
    // separates them. A failure is stored with an empty text.
    struct Report {
        int type;
        QString text;
        bool failed;
        bool onMainThread;
    };
    // Passing this as the context makes Qt queue signals emitted on pool threads and run the
    // lambdas on the receiver's thread, so reports needs no lock. Nothing arrives until that
    // thread processes events. Declare the receiver before the task, so that it is destroyed after
    // it.
    void listen(HashValueTask* task)
    {
        connect(task, &HashValueTask::signalHashValueUpdate, this, [this](int type, QString text) {
            reports.push_back({type, text, false, QThread::currentThread() == thread()});
        });
        connect(task, &HashValueTask::signalHashValueFailed, this, [this](int type, int) {
            reports.push_back({type, QString(), true, QThread::currentThread() == thread()});
        });
    }
    std::vector<Report> reports;
};

using HashValueTaskTest = app_test::ApplicationTest<QCoreApplication>;

// How long a test waits for the tasks' reports, in milliseconds.
const int kReportWait = 30000;

TEST_F(HashValueTaskTest, ResultsArriveQueuedOnTheMainThreadAfterTheOwnerLetGo)
{
    const Bytes data = randomBytes(kPiece + 1, 5);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ArrayHolder array;
    ASSERT_NO_FATAL_FAILURE(app_test::fileArray(app_test::writeFile(dir, "data", data), &array));
    Receiver receiver;
    HashValueTask task;
    receiver.listen(&task);
    task.start(array.array);
    // The window may drop its array at once (a new file opened); the tasks hold their own references.
    ByteArrayDestroy(std::exchange(array.array, nullptr));

    // Counts whatever is not progress. A failure has an empty text and counts too, so a broken run
    // ends the wait quickly and is caught by the checks below. The single prefix is enough for two
    // pieces, which never reach the "still computing" wording.
    const auto digestsIn = [&] {
        int done = 0;
        for (const Receiver::Report& report : receiver.reports)
            done += !report.text.startsWith(QLatin1String("Computing")) ? 1 : 0;
        return done == 3;
    };
    ASSERT_TRUE(QTest::qWaitFor(digestsIn, kReportWait));
    // wait() covers the pool side and processEvents() the reports still queued for this thread;
    // both are needed before the list can be taken as complete.
    task.wait();
    QCoreApplication::processEvents();
    for (int type : kTypes) {
        QStringList texts;
        for (const Receiver::Report& report : receiver.reports) {
            EXPECT_TRUE(report.onMainThread);
            EXPECT_FALSE(report.failed);
            if (report.type == type)
                texts.append(report.text);
        }
        // Also checks the order within one kind: both progress texts, then the digest, and nothing
        // after it.
        EXPECT_EQ(texts, computingTexts(2) << oneShot(type, data.data(), data.size())) << "type " << type;
    }
}

TEST_F(HashValueTaskTest, FailedReadIsReportedAsAFailureNotADigest)
{
    const Bytes data = randomBytes(4096, 5);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = app_test::writeFile(dir, "data", data);
    ArrayHolder array;
    ASSERT_NO_FATAL_FAILURE(app_test::fileArray(path, &array));
    // Cut after the array was made, so the array still expects 4096 bytes where the file has 100.
    ASSERT_TRUE(QFile::resize(path, 100));
    Receiver receiver;
    HashValueTask task;
    receiver.listen(&task);
    task.start(array.array);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return std::count_if(receiver.reports.begin(), receiver.reports.end(),
                                 [](const Receiver::Report& r) { return r.failed; }) == 3;
        },
        kReportWait));
    task.wait();
    QCoreApplication::processEvents();
    // One piece means one progress text, so anything else that is not a failure would be a digest
    // of data that was not fully read.
    for (const Receiver::Report& report : receiver.reports)
        EXPECT_TRUE(report.failed || report.text == QLatin1String("Computing..."));
}

TEST_F(HashValueTaskTest, DestroyingTheTaskCancelsALongRunPromptly)
{
    // 2.5 GB of pieces: far longer to hash than the cancel may take.
    ArrayHolder array;
    repeatedZeros(kPiece, 50, &array);
    Receiver receiver;
    auto task = std::make_unique<HashValueTask>();
    receiver.listen(task.get());
    task->start(array.array);
    // Waits for some progress first, so that the destruction below interrupts running work and not
    // just queued work.
    ASSERT_TRUE(QTest::qWaitFor([&] { return receiver.reports.size() >= 3; }, kReportWait));
    // There is no cancel() call here: the destructor alone must stop the runs.
    task.reset();
    // Nothing of the runs is left on the pool (a guard against a hang, not a speed bound).
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(kReportWait));
    // Reports up to this point may have come in during the waits; those after it were posted by
    // runs that have ended.
    const size_t seen = receiver.reports.size();
    QCoreApplication::processEvents();
    // Only progress texts already posted may still arrive; no digest of a run cut short, and each run
    // stopped before it had read all 50 pieces.
    for (size_t i = seen; i < receiver.reports.size(); i++)
        EXPECT_TRUE(receiver.reports[i].text.startsWith(QLatin1String("Computing")));
    for (int type : kTypes) {
        int pieces = 0;
        for (const Receiver::Report& report : receiver.reports) {
            EXPECT_FALSE(report.failed);
            pieces += report.type == type ? 1 : 0;
        }
        // A run that went to the end would have sent 50 progress texts and a digest, so fewer than
        // 50 reports prove it stopped early.
        EXPECT_LT(pieces, 50) << "type " << type;
    }
}

TEST_F(HashValueTaskTest, StartingAgainReplacesTheRunningTasks)
{
    ArrayHolder big;
    repeatedZeros(kPiece, 50, &big);
    const Bytes small = {'a', 'b', 'c'};
    ArrayHolder smallHolder;
    ASSERT_EQ(ByteArrayCreate(&smallHolder.array), RC_SUCCESS);
    ByteArray* smallArray = smallHolder.array;
    ASSERT_EQ(ByteArrayInsertBytes(smallArray, 0, small.data(), small.size()), RC_SUCCESS);

    Receiver receiver;
    HashValueTask task;
    receiver.listen(&task);
    task.start(big.array);
    // Started while the first run is still going or queued. The task has to cancel that run
    // itself, or six digests would arrive in place of three.
    task.start(smallArray);
    task.wait();
    QCoreApplication::processEvents();
    // Progress of the first run may have been posted before it was cancelled, but no digest of it.
    int digests = 0;
    for (const Receiver::Report& report : receiver.reports)
        if (!report.text.startsWith(QLatin1String("Computing"))) {
            digests++;
            // Checks the content as well as the count, since a digest of the big array under the
            // right type would otherwise go unnoticed.
            EXPECT_EQ(report.text, oneShot(report.type, small.data(), small.size()));
        }
    EXPECT_EQ(digests, 3);
}

// The digests (not progress texts) a receiver has heard, by kind.
std::map<int, QString> digestsHeard(const Receiver& receiver)
{
    // Both progress wordings are filtered, because the huge files run long enough to reach the
    // second one. A later digest of the same kind replaces an earlier one.
    std::map<int, QString> digests;
    for (const Receiver::Report& report : receiver.reports)
        if (!report.failed && !report.text.startsWith(QLatin1String("Computing")) &&
            !report.text.startsWith(QLatin1String("still computing")))
            digests[report.type] = report.text;
    return digests;
}

TEST_F(HashValueTaskTest, SmallFileGetsItsDigestsWhileTwoHugeFilesHash)
{
    // Two pool threads, six digest tasks over huge files queued first: the small file's three come last
    // and must not wait until one of the huge files is through.
    PoolLimit limit(2);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ArrayHolder hugeA, hugeB, small;
    // Sparse files give 4 GiB to hash without using that much disk. The ull suffix matters, as 4
    // << 30 does not fit an int.
    ASSERT_NO_FATAL_FAILURE(app_test::fileArray(app_test::sparseFile(dir, "hugeA", 4ull << 30), &hugeA));
    ASSERT_NO_FATAL_FAILURE(app_test::fileArray(app_test::sparseFile(dir, "hugeB", 4ull << 30), &hugeB));
    const Bytes smallBytes = app_test::bytesOf("fifteen bytes!\n");
    ASSERT_EQ(smallBytes.size(), 15u);
    ASSERT_NO_FATAL_FAILURE(app_test::fileArray(app_test::writeFile(dir, "small", smallBytes), &small));

    // One receiver per task keeps the reports apart, since a report carries its type but not the
    // task it came from.
    Receiver heardA, heardB, heardSmall;
    HashValueTask taskA, taskB, taskSmall;
    heardA.listen(&taskA);
    heardB.listen(&taskB);
    heardSmall.listen(&taskSmall);
    taskA.start(hugeA.array);
    taskB.start(hugeB.array);
    // Last in the queue on purpose. With two threads and six long tasks ahead, its digests can
    // arrive early only if the long tasks give up their thread between pieces and queue again.
    taskSmall.start(small.array);

    ASSERT_TRUE(QTest::qWaitFor([&] { return digestsHeard(heardSmall).size() == 3; }, kReportWait));
    EXPECT_TRUE(digestsHeard(heardA).empty());
    EXPECT_TRUE(digestsHeard(heardB).empty());
    for (int type : kTypes) {
        EXPECT_EQ(digestsHeard(heardSmall)[type], oneShot(type, smallBytes.data(), smallBytes.size()))
            << "type " << type;
        // The huge files read side by side, every kind of both under way.
        for (const Receiver* heard : {&heardA, &heardB})
            EXPECT_TRUE(std::any_of(heard->reports.begin(), heard->reports.end(),
                                    [type](const Receiver::Report& r) { return r.type == type; }))
                << "type " << type;
    }

    // Both are cancelled before either is waited for, so the second does not keep hashing while
    // the first winds down.
    taskA.cancel();
    taskB.cancel();
    taskA.wait();
    taskB.wait();
    // No share of theirs is left anywhere in the pool: once it is idle and the posted reports are in,
    // nothing more arrives, and none of it was a digest or a failure.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    const size_t heardFromA = heardA.reports.size();
    const size_t heardFromB = heardB.reports.size();
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(heardA.reports.size(), heardFromA);
    EXPECT_EQ(heardB.reports.size(), heardFromB);
    for (const Receiver* heard : {&heardA, &heardB})
        for (const Receiver::Report& report : heard->reports) {
            EXPECT_FALSE(report.failed);
            // Leaves out the first letter so that it matches "Computing" and "still computing"
            // alike.
            EXPECT_TRUE(report.text.contains(QLatin1String("omputing"))) << report.text.toStdString();
        }
}

TEST_F(HashValueTaskTest, WaitAfterCancelRunsNoShareQueuedBehindBusyThreads)
{
    ArrayHolder array;
    ASSERT_NO_FATAL_FAILURE(app_test::memoryArray(app_test::bytesOf("abc"), &array));
    Receiver receiver;
    HashValueTask task;
    receiver.listen(&task);
    // Keeps the pool's threads busy until release(), so the shares started below stay in the
    // queue.
    PoolBlocker blocker;
    // The shares wait behind the held threads; cancel and wait must not wait for them to get one.
    EXPECT_TRUE(blocker.returnsWhileHeld([&] {
        task.start(array.array);
        task.cancel();
        task.wait();
    }));
    // With the threads free again, a share left in the queue would run now. Draining the pool and
    // the event queue gives it the chance to show up as a report, and not even a progress text may
    // appear.
    blocker.release();
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_TRUE(receiver.reports.empty()) << receiver.reports.size() << " reports";
}

} // namespace
