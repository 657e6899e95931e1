/*
 * Tests the typed application settings and the update layer's two settings, which live in the same
 * store. Each test runs on an empty store in a temporary directory that SetUp() selects and
 * TearDown() leaves again. One table lists the properties with their types, defaults and changed
 * values; the tests walk it through Qt's meta-object system, so defaults, setter slots, signals
 * and persistence are checked for each row by the same code. Other tests write raw values into the
 * store behind the object's back and check what the getters make of them, or call the update layer
 * directly.
 */
#include "Preferences/corvinelpreferences.h"
#include "Update/updatelayer.h"
#include "tests/src/widget_fixture.h"

#include <QApplication>
#include <QFile>
#include <QFontInfo>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <vector>

namespace {

// A preferences object of its own, over whatever store the test has prepared.
class FreshPreferences : public CorvinelPreferences {
public:
    // Its own object instead of instance(), whose single object lives as long as the process and
    // would carry state from one test to the next.
    FreshPreferences() : CorvinelPreferences(false) {}
};

// Each test gets an empty store in a directory of its own and a GUI application for font matching.
class Preferences : public app_test::GuiTest {
protected:
    void SetUp() override
    {
        // The base comes first, then the application names, then the directory, so that all are in
        // place before a test opens its first store. If the assertion fails, the test body does
        // not run, but TearDown() still does.
        app_test::GuiTest::SetUp();
        app_test::useApplicationNames();
        ASSERT_TRUE(home.isValid());
        app_test::useSettingsDirectory(home.path());
    }
    void TearDown() override
    {
        // The store is pointed elsewhere while the temporary directory still exists. It is removed
        // later, when the member home is destroyed together with the fixture.
        app_test::useSettingsDirectory(app_test::settingsHomePath());
        app_test::GuiTest::TearDown();
    }

    static std::unique_ptr<QSettings> store() { return app_test::settingsStore(); }
    // The temporary store is destroyed at the end of the statement, which writes the value to the
    // file. QSettings objects on the same file in one process see each other's changes at once, so
    // a preferences object that already exists sees it too.
    static void writeRaw(const QString& key, const QVariant& value) { store()->setValue(key, value); }

    QTemporaryDir home;
};

// One expected property. The table drives both the check of the defaults and the check of the
// setters, so a new property needs one row here, at the position where the class declares it.
struct PropertyCase {
    const char* name;
    const char* key; // null for the settings kept by the update layer
    const char* typeName;
    QVariant fallback; // what an empty store reads as; invalid for the font, which is computed
    QVariant changed;  // a value other than the fallback, handed to the setter slot
};

QVariant interval(CorvinelPreferences::CheckForUpdatesInterval index)
{
    // The variant holds the enumeration's own type, not an int, so it can be compared with what
    // the property and its signal deliver.
    return QVariant::fromValue(index);
}

const std::vector<PropertyCase>& propertyCases()
{
    static const QString encoding = QStringLiteral("ISO_8859-1:1987");
    // Built on the first call, not at program start, because the table holds a QFont and fonts
    // need the GUI application that the fixture sets up. The rows must stay in the order in which
    // the class declares the properties, since the test of the defaults pairs them by index.
    static const std::vector<PropertyCase> cases = {
        {"suggestGrammars", "SuggestGrammars", "bool", true, false},
        {"applyGrammarsWithoutAsking", "ApplyGrammarsWithoutAsking", "bool", false, true},
        {"hideCompleteGrammars", "HideCompleteGrammars", "bool", false, true},
        {"showGrammarsAvailableOnTheWebsite", "ShowGrammarsAvailableOnTheWebsite", "bool", true, false},
        {"parseFilesOnGrammarChangesAuto", "ParseFilesOnGrammarChangesAuto", "bool", true, false},
        {"displayPrefix", "DisplayPrefix", "bool", true, false},
        {"displayTextWithResults", "DisplayTextWithResults", "bool", true, false},
        {"bytesPerColumn", "BytesPerColumn", "int", 4, 8},
        {"bytesPerLine", "BytesPerLine", "int", -1, 32},
        {"copyBytesAsText", "CopyBytesAsText", "bool", true, false},
        {"insertSpaces", "InsertSpaces", "bool", false, true},
        {"hexEditorFont", "HexEditorFont", "QFont", QVariant(),
         QFont(QStringLiteral("DejaVu Sans Mono"), 13)},
        {"lineNumberFormat", "LineNumberFormat", "LINE_NUMBER_FORMAT",
         QVariant::fromValue(LINE_NUMBER_FORMAT_HEX), QVariant::fromValue(LINE_NUMBER_FORMAT_OCTAL)},
        {"highlightInvalidBytes", "HighlightInvalidBytes", "bool", true, false},
        {"msgFatalEnabled", "MsgFatalEnabled", "bool", true, false},
        {"msgErrorEnabled", "MsgErrorEnabled", "bool", true, false},
        {"msgWarningEnabled", "MsgWarningEnabled", "bool", false, true},
        {"msgInfoEnabled", "MsgInfoEnabled", "bool", false, true},
        {"msgVerboseEnabled", "MsgVerboseEnabled", "bool", false, true},
        {"msgShowIn", "MsgShowIn", "int", 0, 2},
        {"currentEncoding", "CurrentEncoding", "QString", encoding, QStringLiteral("UTF-8")},
        {"mainSelectionFillColor", "MainSelectionFillColor", "QColor", QColor(0xA6, 0xCA, 0xFE),
         QColor(1, 2, 3)},
        {"mainSelectionStrokeColor", "MainSelectionStrokeColor", "QColor", QColor(0, 0, 0), QColor(4, 5, 6)},
        {"secondarySelectionFillColor", "SecondarySelectionFillColor", "QColor", QColor(0xA6, 0xD8, 0xFF),
         QColor(7, 8, 9)},
        {"secondarySelectionStrokeColor", "SecondarySelectionStrokeColor", "QColor", QColor(0x33, 0x33, 0x33),
         QColor(10, 11, 12)},
        {"textColor", "TextColor", "QColor", QColor(0, 0, 0), QColor(13, 14, 15)},
        {"lineColor", "LineColor", "QColor", QColor(0xCB, 0xCB, 0xCB), QColor(16, 17, 18)},
        {"lineOffsetColor", "LineOffsetColor", "QColor", QColor(0xB1, 0xB1, 0xB1), QColor(19, 20, 21)},
        {"backgroundColor", "BackgroundColor", "QColor", QColor(0xFF, 0xFF, 0xFF), QColor(22, 23, 24)},
        {"searchHighlightColor", "SearchHighlightColor", "QColor", QColor(0xFF, 0xFF, 0), QColor(25, 26, 27)},
        {"invalidCharacterColor", "InvalidCharacterColor", "QColor", QColor(0xFF, 0, 0), QColor(28, 29, 30)},
        {"diffEqualColor", "DiffEqualColor", "QColor", QColor(0x66, 0xFF, 0x66), QColor(31, 32, 33)},
        {"diffDifferentColor", "DiffDifferentColor", "QColor", QColor(0xFF, 0x66, 0x66), QColor(34, 35, 36)},
        {"diffInsertedColor", "DiffInsertedColor", "QColor", QColor(0x66, 0xFF, 0xFF), QColor(37, 38, 39)},
        {"diffDeletedColor", "DiffDeletedColor", "QColor", QColor(0xFF, 0xFF, 0x66), QColor(40, 41, 42)},
        {"diffNotMatchedColor", "DiffNotMatchedColor", "QColor", QColor(0xCC, 0xCC, 0xCC),
         QColor(43, 44, 45)},
        {"checkForUpdatesAuto", nullptr, "bool", false, true},
        {"checkForUpdatesInterval", nullptr, "CorvinelPreferences::CheckForUpdatesInterval",
         interval(CorvinelPreferences::CheckEveryDay), interval(CorvinelPreferences::CheckEvery30Weeks)},
        {"downloadUpdatesAuto", "DownloadUpdatesAuto", "bool", false, true},
        {"sendSystemProfileWhenCheckingForUpdates", "SendSystemProfileWhenCheckingForUpdates", "bool", true,
         false},
        {"selectionPosDisplayType", "SelectionPosDisplayType", "NUMBER_DISPLAY_TYPE",
         QVariant::fromValue(NUMBER_DISPLAY_HEX), QVariant::fromValue(NUMBER_DISPLAY_BINARY)},
        {"selectionEndDisplayType", "SelectionEndDisplayType", "NUMBER_DISPLAY_TYPE",
         QVariant::fromValue(NUMBER_DISPLAY_HEX), QVariant::fromValue(NUMBER_DISPLAY_OCTAL)},
        {"selectionLengthDisplayType", "SelectionLengthDisplayType", "NUMBER_DISPLAY_TYPE",
         QVariant::fromValue(NUMBER_DISPLAY_DECIMAL), QVariant::fromValue(NUMBER_DISPLAY_EXPONENT)},
        {"resultPosDisplayType", "ResultPosDisplayType", "NUMBER_DISPLAY_TYPE",
         QVariant::fromValue(NUMBER_DISPLAY_HEX), QVariant::fromValue(NUMBER_DISPLAY_DECIMAL)},
        {"resultOffsetDisplayType", "ResultOffsetDisplayType", "NUMBER_DISPLAY_TYPE",
         QVariant::fromValue(NUMBER_DISPLAY_DECIMAL), QVariant::fromValue(NUMBER_DISPLAY_HEX)},
        {"resultsConnectedToHexView", "ResultsConnectedToHexView", "bool", true, false},
        {"hexViewConnectedToResults", "HexViewConnectedToResults", "bool", true, false},
        {"showWelcomePanel", "ShowWelcomePanel", "bool", true, false},
        {"logPositionFormat", "LogPositionFormat", "LINE_NUMBER_FORMAT",
         QVariant::fromValue(LINE_NUMBER_FORMAT_HEX), QVariant::fromValue(LINE_NUMBER_FORMAT_LINE)},
        {"resultsPositionColumnVisible", "ResultsPositionColumnVisible", "bool", true, false},
        {"resultsOffsetColumnVisible", "ResultsOffsetColumnVisible", "bool", true, false},
        {"resultsLengthColumnVisible", "ResultsLengthColumnVisible", "bool", true, false},
        {"resultsIndexColumnVisible", "ResultsIndexColumnVisible", "bool", true, false},
        {"resultsNameColumnVisible", "ResultsNameColumnVisible", "bool", true, false},
        {"resultsValueColumnVisible", "ResultsValueColumnVisible", "bool", true, false},
        {"diffAlgorithm", "DiffAlgorithm", "QString", QStringLiteral("0"), QStringLiteral("1")},
    };
    return cases;
}

QByteArray setterName(const char* property)
{
    const QByteArray name(property);
    // Only the first letter changes: bytesPerLine becomes setBytesPerLine.
    return "set" + name.left(1).toUpper() + name.mid(1);
}

QByteArray signalName(const char* property)
{
    const QByteArray name(property);
    // Signals are named after their property, as in textColor and textColorChanged. The one
    // exception has a sig prefix and a capital letter, so it is spelled out.
    return name == "parseFilesOnGrammarChangesAuto" ? QByteArray("sigParseFilesOnGrammarChangesAutoChanged")
                                                    : name + "Changed";
}

// The setter slot takes an int for the interval, the property's own type otherwise.
QVariant slotArgument(const PropertyCase& row)
{
    // For CheckEvery30Weeks the slot is called with the int 3, while the signal and the property
    // still deliver the enumeration. Callers therefore compare with row.changed and not with this
    // argument.
    if (qstrcmp(row.name, "checkForUpdatesInterval") == 0)
        return QVariant(static_cast<int>(row.changed.value<CorvinelPreferences::CheckForUpdatesInterval>()));
    return row.changed;
}

void callSetter(CorvinelPreferences& preferences, const PropertyCase& row)
{
    const QVariant argument = slotArgument(row);
    // The slot is looked up by a signature built from the variant's type, such as
    // setBytesPerLine(int). A setter whose parameter type differs from the table is therefore not
    // found, and the index is -1.
    const QByteArray signature = setterName(row.name) + '(' + argument.typeName() + ')';
    const int index = preferences.metaObject()->indexOfSlot(QMetaObject::normalizedSignature(signature));
    // A failed assertion leaves only this helper. The calling test goes on and notices the missing
    // call by its signal count.
    ASSERT_GE(index, 0) << signature.constData() << " is not a slot";
    const QMetaMethod slot = preferences.metaObject()->method(index);
    // A direct connection runs the slot before invoke() returns, so signals and stored values can
    // be checked at once. QGenericArgument keeps only a pointer, so the variant has to live until
    // then.
    ASSERT_TRUE(slot.invoke(&preferences, Qt::DirectConnection,
                            QGenericArgument(argument.typeName(), argument.constData())))
        << signature.constData();
}

} // namespace

TEST_F(Preferences, EmptyStoreReadsEveryDefaultAndReadingWritesNothing)
{
    auto preferences = std::make_unique<FreshPreferences>();
    const QMetaObject* meta = preferences->metaObject();
    const auto& cases = propertyCases();
    // Exactly the properties of the table, in its order.
    ASSERT_EQ(meta->propertyCount() - meta->propertyOffset(), static_cast<int>(cases.size()));
    for (size_t i = 0; i < cases.size(); ++i) {
        const PropertyCase& row = cases[i];
        SCOPED_TRACE(row.name);
        // Paired by position, which is why the name is compared first: a row in the wrong place
        // shows up as a wrong name.
        const QMetaProperty property = meta->property(meta->propertyOffset() + static_cast<int>(i));
        EXPECT_STREQ(property.name(), row.name);
        EXPECT_STREQ(property.typeName(), row.typeName);
        EXPECT_TRUE(property.isReadable() && property.isWritable() && property.hasNotifySignal());
        // The font's row has an invalid fallback because the default depends on the fonts
        // installed, so it is asked for here.
        const QVariant expected =
            row.fallback.isValid() ? row.fallback : QVariant(CorvinelPreferences::defaultHexEditorFont());
        EXPECT_EQ(property.read(preferences.get()), expected);
    }
    // The object is destroyed first, so that anything it might still have to write is in the store
    // when the keys are listed. allKeys() goes into groups as well, so this also shows that
    // reading the update settings stored nothing.
    preferences.reset();
    EXPECT_EQ(store()->allKeys(), QStringList{QStringLiteral("HexEditorFont")});
}

TEST_F(Preferences, FirstRunWritesOnlyTheDefaultFontAndLaterRunsKeepTheStoredOne)
{
    // Creating and destroying the object is the whole first run; no getter or setter is called.
    std::make_unique<FreshPreferences>().reset();
    const QFont written = store()->value(QStringLiteral("HexEditorFont")).value<QFont>();
    EXPECT_EQ(store()->allKeys(), QStringList{QStringLiteral("HexEditorFont")});
    EXPECT_EQ(written, CorvinelPreferences::defaultHexEditorFont());
    // The machine has monospaced fonts installed, so the default must have found one.
    EXPECT_TRUE(QFontInfo(written).fixedPitch()) << written.toString().toStdString();

    // A font that differs from the default, so that an object overwriting the stored font on
    // creation would be caught.
    const QFont chosen(QStringLiteral("DejaVu Sans Mono"), 17);
    writeRaw(QStringLiteral("HexEditorFont"), chosen);
    FreshPreferences again;
    EXPECT_EQ(again.hexEditorFont(), chosen);
    EXPECT_EQ(store()->value(QStringLiteral("HexEditorFont")).value<QFont>(), chosen);
}

TEST_F(Preferences, EverySetterSlotWritesAndEmitsEvenAnUnchangedValue)
{
    auto preferences = std::make_unique<FreshPreferences>();
    for (const PropertyCase& row : propertyCases()) {
        SCOPED_TRACE(row.name);
        const QMetaProperty property =
            preferences->metaObject()->property(preferences->metaObject()->indexOfProperty(row.name));
        // The signal is taken from the property's declaration, so a property tied to the wrong
        // signal fails on the name.
        const QMetaMethod notify = property.notifySignal();
        EXPECT_EQ(notify.name(), signalName(row.name));
        QSignalSpy spy(preferences.get(), notify);
        ASSERT_TRUE(spy.isValid());

        callSetter(*preferences, row);
        // The second call passes the value that is already stored. It must emit again, so the
        // setters may not return early when nothing changes.
        callSetter(*preferences, row);
        // This has to stop the test on a mismatch, because at(0) and at(1) below need two recorded
        // signals.
        ASSERT_EQ(spy.count(), 2);
        EXPECT_EQ(spy.at(0).at(0), row.changed);
        EXPECT_EQ(spy.at(1).at(0), row.changed);
        EXPECT_EQ(property.read(preferences.get()), row.changed);
    }
    // Destroying the object ends its use of the store before the file is read as plain text.
    preferences.reset();

    // Everything reached the settings file, and a new object reads it all back.
    QFile file(home.filePath(QStringLiteral("Tarnwick/Plenwood.conf")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // These are changed values from the table as they appear in the file. Enumerations are stored
    // as numbers, so octal is 2. The update layer has its own group and keeps seconds, not the
    // index: 30 weeks are 30 * 604800 = 18144000.
    for (const char* line : {"BytesPerLine=32", "CurrentEncoding=UTF-8", "LineNumberFormat=2", "[Updates]",
                             "AutomaticCheck=1", "CheckInterval=18144000"})
        EXPECT_TRUE(text.contains(line)) << line << " missing from\n" << text.constData();
    FreshPreferences reopened;
    for (const PropertyCase& row : propertyCases()) {
        SCOPED_TRACE(row.name);
        // Read by name through the new object, which never had a setter called, so the values can
        // only come from the store.
        EXPECT_EQ(reopened.property(row.name), row.changed);
    }
}

TEST_F(Preferences, SettersReachTheSettingsFileAtOnce)
{
    // The process's object is never destroyed, so nothing would write its changes later.
    FreshPreferences preferences;
    const QString path = home.filePath(QStringLiteral("Tarnwick/Plenwood.conf"));
    // The file is opened anew on each call, so the text is always the present one. If it cannot be
    // opened, the result is empty and the checks that search it fail.
    const auto fileText = [&path] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    EXPECT_TRUE(fileText().contains("HexEditorFont=")) << "the first run's font";
    // No event loop runs between the setter and the reading of the file. The delayed write that
    // QSettings does from the event loop would come too late, so the setter has to write by
    // itself.
    preferences.setBytesPerColumn(8);
    EXPECT_TRUE(fileText().contains("BytesPerColumn=8")) << fileText().constData();
    preferences.setCurrentEncoding(QStringLiteral("UTF-16LE"));
    EXPECT_TRUE(fileText().contains("CurrentEncoding=UTF-16LE")) << fileText().constData();
}

TEST_F(Preferences, CheckIntervalIndexChoosesSecondsAndAnUnknownIndexMeansAWeek)
{
    FreshPreferences preferences;
    // Indexes 0 to 3 stand for an hour, a day, a week and 30 weeks. Beyond either end of that
    // range the seconds fall back to a week, 604800.
    struct {
        int index;
        int seconds;
    } const cases[] = {{0, 3600},   {1, 86400},  {2, 604800}, {3, 18144000},
                       {4, 604800}, {7, 604800}, {-1, 604800}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.index);
        // A new spy for each row, so the count starts at zero again.
        QSignalSpy spy(&preferences, &CorvinelPreferences::checkForUpdatesIntervalChanged);
        // The index is not corrected on its way to the signal. Index 7 stores 604800 seconds and
        // is reported as 7, although the getter would then give CheckEveryWeek.
        preferences.setCheckForUpdatesInterval(row.index);
        EXPECT_EQ(win_sparkle_get_update_check_interval(), row.seconds);
        ASSERT_EQ(spy.count(), 1);
        // The signal reports the index the slot was given, even one outside the table.
        EXPECT_EQ(static_cast<int>(spy.at(0).at(0).value<CorvinelPreferences::CheckForUpdatesInterval>()),
                  row.index);
    }
}

TEST_F(Preferences, CheckIntervalGetterRoundsStoredSecondsDownToAnIndex)
{
    FreshPreferences preferences;
    // Each step is tested at its exact value and one second below it: 86399 is still an hour,
    // 86400 is a day. Anything above the last step stays at 30 weeks. 1800 is below the smallest
    // step and gives a week, the same fallback as for an unknown index.
    struct {
        int seconds;
        CorvinelPreferences::CheckForUpdatesInterval index;
    } const cases[] = {
        {3600, CorvinelPreferences::CheckEveryHour},       {7200, CorvinelPreferences::CheckEveryHour},
        {86399, CorvinelPreferences::CheckEveryHour},      {86400, CorvinelPreferences::CheckEveryDay},
        {604799, CorvinelPreferences::CheckEveryDay},      {604800, CorvinelPreferences::CheckEveryWeek},
        {18143999, CorvinelPreferences::CheckEveryWeek},   {18144000, CorvinelPreferences::CheckEvery30Weeks},
        {INT_MAX, CorvinelPreferences::CheckEvery30Weeks}, {1800, CorvinelPreferences::CheckEveryWeek},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.seconds);
        // Written behind the layer's back, which would raise 1800 to an hour.
        writeRaw(QStringLiteral("Updates/CheckInterval"), row.seconds);
        // The same object is asked after each raw write, so the getter has to read the store every
        // time and may not keep an earlier value.
        EXPECT_EQ(preferences.checkForUpdatesInterval(), row.index);
    }
}

TEST_F(Preferences, StoredValuesThatDoNotConvertReadAsTheTypesZero)
{
    FreshPreferences preferences;
    // A stored value that does not convert is not replaced by the property's default: the text
    // many gives 0 for bytesPerLine, whose default is -1. Text that does convert is accepted, as
    // with 24. For the display types 5 is still in range and 6 is not, which gives
    // NUMBER_DISPLAY_NOT_SET.
    struct {
        const char* key;
        QVariant stored;
        const char* property;
        QVariant expected;
    } const cases[] = {
        {"TextColor", QStringLiteral("no such colour"), "textColor", QColor()},
        {"TextColor", QStringLiteral("#123456"), "textColor", QColor(0x12, 0x34, 0x56)},
        {"BytesPerLine", QStringLiteral("many"), "bytesPerLine", 0},
        {"BytesPerLine", QStringLiteral("24"), "bytesPerLine", 24},
        {"SuggestGrammars", QStringLiteral("false"), "suggestGrammars", false},
        // Enumerations outside their range would reach readers that have no case for them.
        {"LineNumberFormat", 9, "lineNumberFormat", QVariant::fromValue(LINE_NUMBER_FORMAT_HEX)},
        {"LineNumberFormat", -1, "lineNumberFormat", QVariant::fromValue(LINE_NUMBER_FORMAT_HEX)},
        {"LineNumberFormat", QStringLiteral("3"), "lineNumberFormat",
         QVariant::fromValue(LINE_NUMBER_FORMAT_LINE)},
        {"SelectionPosDisplayType", 6, "selectionPosDisplayType",
         QVariant::fromValue(NUMBER_DISPLAY_NOT_SET)},
        {"SelectionPosDisplayType", 5, "selectionPosDisplayType", QVariant::fromValue(NUMBER_DISPLAY_BINARY)},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.key);
        // Rows for the same key overwrite each other, so each one is checked before the next is
        // written.
        writeRaw(QLatin1String(row.key), row.stored);
        EXPECT_EQ(preferences.property(row.property), row.expected) << row.stored.toString().toStdString();
    }
}

TEST_F(Preferences, FontStoredAsUndecodedVariantTextIsRepairedWithoutSignal)
{
    FreshPreferences preferences;
    // Written after the object was created, so the repair cannot happen in the constructor and has
    // to be done by the getter.
    writeRaw(QStringLiteral("HexEditorFont"), QStringLiteral("@Variant("));
    QSignalSpy spy(&preferences, &CorvinelPreferences::hexEditorFontChanged);
    // This getter also writes: on finding text where a font belongs, it returns the default font
    // and puts it in the store. The spy confirms that this is not announced as a change.
    EXPECT_EQ(preferences.hexEditorFont(), CorvinelPreferences::defaultHexEditorFont());
    EXPECT_EQ(spy.count(), 0);
    const QVariant repaired = store()->value(QStringLiteral("HexEditorFont"));
    // The type is checked as well as the value, because text that merely converts to a font would
    // pass the comparison below.
    EXPECT_EQ(repaired.userType(), QMetaType::QFont);
    EXPECT_EQ(repaired.value<QFont>(), CorvinelPreferences::defaultHexEditorFont());
}

TEST_F(Preferences, InstanceIsOneObjectForTheProcess)
{
    // The shared object keeps its store for good: give it the binary's directory, not this test's.
    app_test::useSettingsDirectory(app_test::settingsHomePath());
    // The argument makes no difference to which object is returned: the later calls pass false and
    // true and get the same pointer.
    CorvinelPreferences* first = CorvinelPreferences::instance(false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(CorvinelPreferences::instance(false), first);
    EXPECT_EQ(CorvinelPreferences::instance(true), first);
}

TEST_F(Preferences, UpdateLayerSettingsDefaultClampAndPersist)
{
    // No preferences object is created in this test. The layer's functions work on the store by
    // themselves, and on an empty one they report no automatic check and an interval of one day.
    EXPECT_EQ(win_sparkle_get_automatic_check_for_updates(), 0);
    EXPECT_EQ(win_sparkle_get_update_check_interval(), 86400);

    // Any value other than 0 is read back as 1, negative ones included.
    struct {
        int state;
        int read;
    } const states[] = {{1, 1}, {0, 0}, {5, 1}, {-1, 1}};
    for (const auto& row : states) {
        win_sparkle_set_automatic_check_for_updates(row.state);
        EXPECT_EQ(win_sparkle_get_automatic_check_for_updates(), row.read) << row.state;
    }

    // An interval below an hour is raised to 3600 seconds, down to INT_MIN. There is no upper
    // limit and no rounding to the preferences' steps: 90000 comes back as it was set.
    struct {
        int set;
        int read;
    } const intervals[] = {{3599, 3600},    {1, 3600},    {0, 3600},      {-86400, 3600},
                           {INT_MIN, 3600}, {3600, 3600}, {90000, 90000}, {INT_MAX, INT_MAX}};
    for (const auto& row : intervals) {
        win_sparkle_set_update_check_interval(row.set);
        EXPECT_EQ(win_sparkle_get_update_check_interval(), row.read) << row.set;
    }

    // Kept in a group of their own in the same store, beside nothing else.
    const auto settings = store();
    // There are no keys outside the group, not even the font, because that is written only when a
    // preferences object is created.
    EXPECT_EQ(settings->childKeys(), QStringList());
    EXPECT_EQ(settings->childGroups(), QStringList{QStringLiteral("Updates")});
    // The last rows of the two tables above are what remains stored: INT_MAX seconds, and the
    // state -1 kept as 1.
    EXPECT_EQ(settings->value(QStringLiteral("Updates/CheckInterval")).toInt(), INT_MAX);
    EXPECT_EQ(settings->value(QStringLiteral("Updates/AutomaticCheck")).toInt(), 1);

    // Hand-edited values that are no usable number fall back to the defaults.
    for (const QVariant& bad : {QVariant(QStringLiteral("soon")), QVariant(0), QVariant(-5)}) {
        // Reading treats bad values differently from setting them. The setter raises 0 to 3600,
        // but a 0 found in the store gives the default of 86400.
        writeRaw(QStringLiteral("Updates/CheckInterval"), bad);
        writeRaw(QStringLiteral("Updates/AutomaticCheck"), QStringLiteral("perhaps"));
        EXPECT_EQ(win_sparkle_get_update_check_interval(), 86400) << bad.toString().toStdString();
        EXPECT_EQ(win_sparkle_get_automatic_check_for_updates(), 0);
    }
}
