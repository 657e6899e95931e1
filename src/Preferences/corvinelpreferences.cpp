/*
 * Keeps the user's settings in a QSettings store and announces changes through Qt signals. Most
 * getters go through read(), which supplies a default for a missing key, and convert the result to
 * their type; the matching setters go through write(), which syncs the store, and only then emit.
 * Enumerations are stored as integers and bounded when they are read back. The switch and the
 * interval for automatic update checks bypass the store and go to the win_sparkle functions
 * instead. The organization and application names must be set before the first instance() call,
 * because the constructor uses them to locate the store.
 */
#include "corvinelpreferences.h"

#include "Update/updatelayer.h"

#include <QCoreApplication>
#include <QFontInfo>
#include <QGuiApplication>
#include <QSettings>
#include <QVariant>

// Null until instance() is first called. Objects built directly through the protected constructor
// do not register here, so they never replace the shared one.
static CorvinelPreferences* theInstance = nullptr;

// Seconds between automatic update checks, by CheckForUpdatesInterval.
static const int kIntervalSeconds[] = {3600, 86400, 604800, 18144000};

// Stored enumerations are plain integers; one outside its enumeration reads as the zero value, like any
// other value that does not convert, so no reader ever sees a value it has no case for.
static uint32_t toEnumeration(const QVariant& value, int largest)
{
    // Text such as "2" converts to 2, and text that is no number gives 0. A missing key does not
    // end up here as 0: the getter has already put its own default in, so a missing entry and a
    // garbled one can read differently.
    const int number = value.value<int>();
    // Both bounds are tested on the signed number before the cast, since -1 cast first would
    // become a huge unsigned value. With a largest value of 2, a stored 2 stays 2, while 3 and -1
    // both become 0.
    return number >= 0 && number <= largest ? static_cast<uint32_t>(number) : 0;
}

// LINE_NUMBER_FORMAT_LINE serves as the upper bound, so it has to stay the highest enumerator. A
// new one numbered above it would be stored correctly but read back as zero until this bound is
// raised.
static LINE_NUMBER_FORMAT toLineNumberFormat(const QVariant& value)
{
    return static_cast<LINE_NUMBER_FORMAT>(toEnumeration(value, LINE_NUMBER_FORMAT_LINE));
}

// The bound here is NUMBER_DISPLAY_BINARY, under the same condition: no valid display type may
// have a higher number. The five display type getters share this check.
static NUMBER_DISPLAY_TYPE toNumberDisplayType(const QVariant& value)
{
    return static_cast<NUMBER_DISPLAY_TYPE>(toEnumeration(value, NUMBER_DISPLAY_BINARY));
}

// The argument is looked at only while the pointer is still null. A later call with a different
// iniFile value gets the existing object with its existing store, without any notice.
CorvinelPreferences* CorvinelPreferences::instance(bool iniFile)
{
    if (theInstance == nullptr)
        theInstance = new CorvinelPreferences(iniFile);
    return theInstance;
}

// The store is opened in the initializer list because the body already uses it through contains()
// and write(). User scope keeps the values separate for each user account. QSettings gets no
// parent here, so deleting it is left to the destructor.
CorvinelPreferences::CorvinelPreferences(bool iniFile)
    : QObject(nullptr),
      settings(new QSettings(iniFile ? QSettings::IniFormat : QSettings::NativeFormat, QSettings::UserScope,
                             QCoreApplication::organizationName(), QCoreApplication::applicationName()))
{
    // Queued and string-based connections need the argument types by name.
    qRegisterMetaType<LINE_NUMBER_FORMAT>("LINE_NUMBER_FORMAT");
    qRegisterMetaType<NUMBER_DISPLAY_TYPE>("NUMBER_DISPLAY_TYPE");
    // The nested enumeration is registered with its class name in front because the signal
    // declares its argument that way, and Qt looks the type up by the spelling in the signature.
    qRegisterMetaType<CheckForUpdatesInterval>("CorvinelPreferences::CheckForUpdatesInterval");

    // Asking contains() instead of reading a value tells a missing font from a stored one. A font
    // the user has chosen is therefore never overwritten at startup, and hexEditorFont() can read
    // the key without passing a default.
    if (!settings->contains(QStringLiteral("HexEditorFont"))) {
        const QFont font = defaultHexEditorFont();
        write(QStringLiteral("HexEditorFont"), font);
        emit hexEditorFontChanged(font);
    }
}

// Runs for objects built directly, such as those in tests; nothing here deletes the shared one.
// Destroying a QSettings object also writes out whatever is still pending.
CorvinelPreferences::~CorvinelPreferences()
{
    delete settings;
}

// Tries a family name first, then two style hints, then another family, and stops changing the
// font once the match has a fixed pitch. Each test builds a new QFontInfo, because that class
// describes the font matched at the time it was constructed.
QFont CorvinelPreferences::defaultHexEditorFont()
{
    // The two -1 arguments leave point size and weight at Qt's defaults, and false means not
    // italic. Only the family is really being requested.
    QFont font(QStringLiteral("Monospace"), -1, -1, false);
    // Font matching needs a GUI application; without one the family name has to do.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
        return font;
    // QFontInfo reports on the font the system actually picked, not on the one requested. Where no
    // family called Monospace is installed, the substitute may be proportional, and then the hint
    // steers the matching toward a fixed pitch.
    if (!QFontInfo(font).fixedPitch())
        font.setStyleHint(QFont::Monospace);
    // Reached with the Monospace hint in place if the first test failed. If that hint was enough,
    // this test and the next one leave the font alone.
    if (!QFontInfo(font).fixedPitch())
        font.setStyleHint(QFont::TypeWriter);
    // The last resort replaces the family name but keeps the TypeWriter hint set just before. The
    // outcome is not tested again, so a fixed pitch is likely here but not guaranteed.
    if (!QFontInfo(font).fixedPitch())
        font.setFamily(QStringLiteral("Courier"));
    return font;
}

// The result may have another type than the value that was written: an INI file hands numbers and
// flags back as text. That is why callers convert with value<T>() instead of relying on the stored
// type.
QVariant CorvinelPreferences::read(const QString& key, const QVariant& defaultValue) const
{
    return settings->value(key, defaultValue);
}

// May be const because it changes what the pointer refers to, not the pointer itself. Every call
// pays for a sync, so a setter wired to a slider or a similar rapid source touches the store at
// each step.
void CorvinelPreferences::write(const QString& key, const QVariant& value) const
{
    settings->setValue(key, value);
    // The object is never destroyed and its deferred write needs another turn of the event loop: a value
    // set just before the application quits would otherwise never reach the store.
    settings->sync();
}

bool CorvinelPreferences::suggestGrammars() const
{
    // The default counts only when the key is missing. A stored flag that comes back as text goes
    // through QVariant's rules: "false", "0" and empty text give false, and other text gives true.
    return read(QStringLiteral("SuggestGrammars"), true).value<bool>();
}

void CorvinelPreferences::setSuggestGrammars(bool value)
{
    write(QStringLiteral("SuggestGrammars"), value);
    // The signal comes after the write, so a directly connected slot that calls the getter already
    // sees the new value. The other setters that use write() depend on the same order.
    emit suggestGrammarsChanged(value);
}

bool CorvinelPreferences::applyGrammarsWithoutAsking() const
{
    // Without a default, a missing key gives an invalid QVariant, which converts to false. This
    // setting therefore stays off until it has been switched on explicitly.
    return read(QStringLiteral("ApplyGrammarsWithoutAsking")).value<bool>();
}

void CorvinelPreferences::setApplyGrammarsWithoutAsking(bool value)
{
    write(QStringLiteral("ApplyGrammarsWithoutAsking"), value);
    emit applyGrammarsWithoutAskingChanged(value);
}

bool CorvinelPreferences::hideCompleteGrammars() const
{
    return read(QStringLiteral("HideCompleteGrammars")).value<bool>();
}

void CorvinelPreferences::setHideCompleteGrammars(bool value)
{
    write(QStringLiteral("HideCompleteGrammars"), value);
    emit hideCompleteGrammarsChanged(value);
}

bool CorvinelPreferences::showGrammarsAvailableOnTheWebsite() const
{
    return read(QStringLiteral("ShowGrammarsAvailableOnTheWebsite"), true).value<bool>();
}

void CorvinelPreferences::setShowGrammarsAvailableOnTheWebsite(bool value)
{
    write(QStringLiteral("ShowGrammarsAvailableOnTheWebsite"), value);
    emit showGrammarsAvailableOnTheWebsiteChanged(value);
}

bool CorvinelPreferences::parseFilesOnGrammarChangesAuto() const
{
    return read(QStringLiteral("ParseFilesOnGrammarChangesAuto"), true).value<bool>();
}

void CorvinelPreferences::setParseFilesOnGrammarChangesAuto(bool value)
{
    write(QStringLiteral("ParseFilesOnGrammarChangesAuto"), value);
    // The signal's name starts with sig, unlike the others in this class, so a connection guessed
    // from the usual pattern of property name plus Changed does not find it.
    emit sigParseFilesOnGrammarChangesAutoChanged(value);
}

bool CorvinelPreferences::displayPrefix() const
{
    return read(QStringLiteral("DisplayPrefix"), true).value<bool>();
}

void CorvinelPreferences::setDisplayPrefix(bool value)
{
    write(QStringLiteral("DisplayPrefix"), value);
    emit displayPrefixChanged(value);
}

bool CorvinelPreferences::displayTextWithResults() const
{
    return read(QStringLiteral("DisplayTextWithResults"), true).value<bool>();
}

void CorvinelPreferences::setDisplayTextWithResults(bool value)
{
    write(QStringLiteral("DisplayTextWithResults"), value);
    emit displayTextWithResultsChanged(value);
}

int CorvinelPreferences::bytesPerColumn() const
{
    // The 4 applies to a missing key only. Text that is no number converts to 0, so a damaged
    // entry yields 0 and not 4.
    return read(QStringLiteral("BytesPerColumn"), 4).value<int>();
}

void CorvinelPreferences::setBytesPerColumn(int value)
{
    write(QStringLiteral("BytesPerColumn"), value);
    emit bytesPerColumnChanged(value);
}

int CorvinelPreferences::bytesPerLine() const
{
    // Callers must expect -1 here, as it is what they get when no line length has been stored. It
    // passes through like any other number and is not replaced by a usable count.
    return read(QStringLiteral("BytesPerLine"), -1).value<int>();
}

void CorvinelPreferences::setBytesPerLine(int value)
{
    write(QStringLiteral("BytesPerLine"), value);
    emit bytesPerLineChanged(value);
}

bool CorvinelPreferences::copyBytesAsText() const
{
    return read(QStringLiteral("CopyBytesAsText"), true).value<bool>();
}

void CorvinelPreferences::setCopyBytesAsText(bool value)
{
    write(QStringLiteral("CopyBytesAsText"), value);
    emit copyBytesAsTextChanged(value);
}

bool CorvinelPreferences::insertSpaces() const
{
    // The explicit false gives the same result as leaving the default out, since an invalid
    // QVariant converts to false as well.
    return read(QStringLiteral("InsertSpaces"), false).value<bool>();
}

void CorvinelPreferences::setInsertSpaces(bool value)
{
    write(QStringLiteral("InsertSpaces"), value);
    emit insertSpacesChanged(value);
}

QFont CorvinelPreferences::hexEditorFont() const
{
    // The constructor has made sure the key exists, so no default is passed. If the entry is
    // removed later, the conversion yields a default-constructed QFont and not the monospaced one.
    QFont font = read(QStringLiteral("HexEditorFont")).value<QFont>();
    // A font that was stored as text the store could not decode comes back with this family; repair it.
    if (font.family() == QLatin1String("@Variant(")) {
        // The replacement is written back at once, so the next call reads a proper font and skips
        // this branch. No signal is emitted: the caller gets the repaired font as the result, but
        // other listeners are not told.
        font = defaultHexEditorFont();
        write(QStringLiteral("HexEditorFont"), font);
    }
    return font;
}

void CorvinelPreferences::setHexEditorFont(const QFont& value)
{
    write(QStringLiteral("HexEditorFont"), value);
    emit hexEditorFontChanged(value);
}

LINE_NUMBER_FORMAT CorvinelPreferences::lineNumberFormat() const
{
    // The default is cast to int so that it has the same form as a stored value, and both then
    // pass through the same range check.
    return toLineNumberFormat(
        read(QStringLiteral("LineNumberFormat"), static_cast<int>(LINE_NUMBER_FORMAT_HEX)));
}

void CorvinelPreferences::setLineNumberFormat(LINE_NUMBER_FORMAT value)
{
    // Stored as a plain number, so the entry's meaning depends on the enumerator values.
    // Renumbering LINE_NUMBER_FORMAT would change what existing settings files mean.
    write(QStringLiteral("LineNumberFormat"), static_cast<int>(value));
    emit lineNumberFormatChanged(value);
}

bool CorvinelPreferences::highlightInvalidBytes() const
{
    return read(QStringLiteral("HighlightInvalidBytes"), true).value<bool>();
}

void CorvinelPreferences::setHighlightInvalidBytes(bool value)
{
    write(QStringLiteral("HighlightInvalidBytes"), value);
    emit highlightInvalidBytesChanged(value);
}

bool CorvinelPreferences::msgFatalEnabled() const
{
    // Fatal and error messages are on by default, whereas the getters for warning, info and
    // verbose pass no default and so start as false. A new installation therefore reports only the
    // two most serious kinds.
    return read(QStringLiteral("MsgFatalEnabled"), true).value<bool>();
}

void CorvinelPreferences::setMsgFatalEnabled(bool value)
{
    write(QStringLiteral("MsgFatalEnabled"), value);
    emit msgFatalEnabledChanged(value);
}

bool CorvinelPreferences::msgErrorEnabled() const
{
    return read(QStringLiteral("MsgErrorEnabled"), true).value<bool>();
}

void CorvinelPreferences::setMsgErrorEnabled(bool value)
{
    write(QStringLiteral("MsgErrorEnabled"), value);
    emit msgErrorEnabledChanged(value);
}

bool CorvinelPreferences::msgWarningEnabled() const
{
    return read(QStringLiteral("MsgWarningEnabled")).value<bool>();
}

void CorvinelPreferences::setMsgWarningEnabled(bool value)
{
    write(QStringLiteral("MsgWarningEnabled"), value);
    emit msgWarningEnabledChanged(value);
}

bool CorvinelPreferences::msgInfoEnabled() const
{
    return read(QStringLiteral("MsgInfoEnabled")).value<bool>();
}

void CorvinelPreferences::setMsgInfoEnabled(bool value)
{
    write(QStringLiteral("MsgInfoEnabled"), value);
    emit msgInfoEnabledChanged(value);
}

bool CorvinelPreferences::msgVerboseEnabled() const
{
    return read(QStringLiteral("MsgVerboseEnabled")).value<bool>();
}

void CorvinelPreferences::setMsgVerboseEnabled(bool value)
{
    write(QStringLiteral("MsgVerboseEnabled"), value);
    emit msgVerboseEnabledChanged(value);
}

int CorvinelPreferences::msgShowIn() const
{
    // Gives 0 for a missing key and for text that is no number alike. Other integers are returned
    // unchecked, so the code that interprets them has to handle values it does not know.
    return read(QStringLiteral("MsgShowIn")).value<int>();
}

void CorvinelPreferences::setMsgShowIn(int value)
{
    write(QStringLiteral("MsgShowIn"), value);
    emit msgShowInChanged(value);
}

QString CorvinelPreferences::currentEncoding() const
{
    // The stored name is returned as it is, without a check that such an encoding exists. The
    // default is a full registered character set name, including the year after the colon.
    return read(QStringLiteral("CurrentEncoding"), QStringLiteral("ISO_8859-1:1987")).value<QString>();
}

void CorvinelPreferences::setCurrentEncoding(const QString& value)
{
    write(QStringLiteral("CurrentEncoding"), value);
    emit currentEncodingChanged(value);
}

QColor CorvinelPreferences::mainSelectionFillColor() const
{
    // The default is a six-digit color, so red, green and blue are A6, CA and FE and the color is
    // fully opaque. A stored value that cannot be converted gives an invalid QColor, not this
    // default.
    return read(QStringLiteral("MainSelectionFillColor"), QColor(QStringLiteral("#A6CAFE"))).value<QColor>();
}

void CorvinelPreferences::setMainSelectionFillColor(const QColor& value)
{
    // The whole QColor is stored rather than a six-digit name, so an alpha value set by the caller
    // is kept as well.
    write(QStringLiteral("MainSelectionFillColor"), value);
    emit mainSelectionFillColorChanged(value);
}

QColor CorvinelPreferences::mainSelectionStrokeColor() const
{
    return read(QStringLiteral("MainSelectionStrokeColor"), QColor(QStringLiteral("#000000")))
        .value<QColor>();
}

void CorvinelPreferences::setMainSelectionStrokeColor(const QColor& value)
{
    write(QStringLiteral("MainSelectionStrokeColor"), value);
    emit mainSelectionStrokeColorChanged(value);
}

QColor CorvinelPreferences::secondarySelectionFillColor() const
{
    return read(QStringLiteral("SecondarySelectionFillColor"), QColor(QStringLiteral("#A6D8FF")))
        .value<QColor>();
}

void CorvinelPreferences::setSecondarySelectionFillColor(const QColor& value)
{
    write(QStringLiteral("SecondarySelectionFillColor"), value);
    emit secondarySelectionFillColorChanged(value);
}

QColor CorvinelPreferences::secondarySelectionStrokeColor() const
{
    // Fill and stroke have separate keys for the main and the secondary selection. Changing one of
    // the four leaves the others as they were, and no color is derived from another.
    return read(QStringLiteral("SecondarySelectionStrokeColor"), QColor(QStringLiteral("#333333")))
        .value<QColor>();
}

void CorvinelPreferences::setSecondarySelectionStrokeColor(const QColor& value)
{
    write(QStringLiteral("SecondarySelectionStrokeColor"), value);
    emit secondarySelectionStrokeColorChanged(value);
}

QColor CorvinelPreferences::textColor() const
{
    return read(QStringLiteral("TextColor"), QColor(QStringLiteral("#000000"))).value<QColor>();
}

void CorvinelPreferences::setTextColor(const QColor& value)
{
    write(QStringLiteral("TextColor"), value);
    emit textColorChanged(value);
}

QColor CorvinelPreferences::lineColor() const
{
    return read(QStringLiteral("LineColor"), QColor(QStringLiteral("#CBCBCB"))).value<QColor>();
}

void CorvinelPreferences::setLineColor(const QColor& value)
{
    write(QStringLiteral("LineColor"), value);
    emit lineColorChanged(value);
}

QColor CorvinelPreferences::lineOffsetColor() const
{
    return read(QStringLiteral("LineOffsetColor"), QColor(QStringLiteral("#B1B1B1"))).value<QColor>();
}

void CorvinelPreferences::setLineOffsetColor(const QColor& value)
{
    write(QStringLiteral("LineOffsetColor"), value);
    emit lineOffsetColorChanged(value);
}

QColor CorvinelPreferences::backgroundColor() const
{
    return read(QStringLiteral("BackgroundColor"), QColor(QStringLiteral("#FFFFFF"))).value<QColor>();
}

void CorvinelPreferences::setBackgroundColor(const QColor& value)
{
    write(QStringLiteral("BackgroundColor"), value);
    emit backgroundColorChanged(value);
}

QColor CorvinelPreferences::searchHighlightColor() const
{
    return read(QStringLiteral("SearchHighlightColor"), QColor(QStringLiteral("#FFFF00"))).value<QColor>();
}

void CorvinelPreferences::setSearchHighlightColor(const QColor& value)
{
    write(QStringLiteral("SearchHighlightColor"), value);
    emit searchHighlightColorChanged(value);
}

QColor CorvinelPreferences::invalidCharacterColor() const
{
    return read(QStringLiteral("InvalidCharacterColor"), QColor(QStringLiteral("#FF0000"))).value<QColor>();
}

void CorvinelPreferences::setInvalidCharacterColor(const QColor& value)
{
    write(QStringLiteral("InvalidCharacterColor"), value);
    emit invalidCharacterColorChanged(value);
}

QColor CorvinelPreferences::diffEqualColor() const
{
    // The five diff colors are independent entries with their own defaults, so a missing one falls
    // back alone while the other four keep what the user chose.
    return read(QStringLiteral("DiffEqualColor"), QColor(QStringLiteral("#66FF66"))).value<QColor>();
}

void CorvinelPreferences::setDiffEqualColor(const QColor& value)
{
    write(QStringLiteral("DiffEqualColor"), value);
    emit diffEqualColorChanged(value);
}

QColor CorvinelPreferences::diffDifferentColor() const
{
    return read(QStringLiteral("DiffDifferentColor"), QColor(QStringLiteral("#FF6666"))).value<QColor>();
}

void CorvinelPreferences::setDiffDifferentColor(const QColor& value)
{
    write(QStringLiteral("DiffDifferentColor"), value);
    emit diffDifferentColorChanged(value);
}

QColor CorvinelPreferences::diffInsertedColor() const
{
    return read(QStringLiteral("DiffInsertedColor"), QColor(QStringLiteral("#66FFFF"))).value<QColor>();
}

void CorvinelPreferences::setDiffInsertedColor(const QColor& value)
{
    write(QStringLiteral("DiffInsertedColor"), value);
    emit diffInsertedColorChanged(value);
}

QColor CorvinelPreferences::diffDeletedColor() const
{
    return read(QStringLiteral("DiffDeletedColor"), QColor(QStringLiteral("#FFFF66"))).value<QColor>();
}

void CorvinelPreferences::setDiffDeletedColor(const QColor& value)
{
    write(QStringLiteral("DiffDeletedColor"), value);
    emit diffDeletedColorChanged(value);
}

QColor CorvinelPreferences::diffNotMatchedColor() const
{
    return read(QStringLiteral("DiffNotMatchedColor"), QColor(QStringLiteral("#CCCCCC"))).value<QColor>();
}

void CorvinelPreferences::setDiffNotMatchedColor(const QColor& value)
{
    write(QStringLiteral("DiffNotMatchedColor"), value);
    emit diffNotMatchedColorChanged(value);
}

bool CorvinelPreferences::checkForUpdatesAuto() const
{
    // Comparing with 1 turns the C function's int into a bool; any other return value counts as
    // off.
    return win_sparkle_get_automatic_check_for_updates() == 1;
}

void CorvinelPreferences::setCheckForUpdatesAuto(bool value)
{
    // The value is handed to the updater as 1 or 0 and no entry is made in settings, so resetting
    // the QSettings store does not reset this switch.
    win_sparkle_set_automatic_check_for_updates(value ? 1 : 0);
    emit checkForUpdatesAutoChanged(value);
}

CorvinelPreferences::CheckForUpdatesInterval CorvinelPreferences::checkForUpdatesInterval() const
{
    // The tests run from the longest interval down, so the first match is the longest one that
    // fits into the seconds. For example, 90000 is below 604800 but not below 86400 and gives
    // CheckEveryDay. In ascending order, every value from 3600 up would end as CheckEveryHour.
    const int seconds = win_sparkle_get_update_check_interval();
    if (seconds >= kIntervalSeconds[CheckEvery30Weeks])
        return CheckEvery30Weeks;
    if (seconds >= kIntervalSeconds[CheckEveryWeek])
        return CheckEveryWeek;
    if (seconds >= kIntervalSeconds[CheckEveryDay])
        return CheckEveryDay;
    if (seconds >= kIntervalSeconds[CheckEveryHour])
        return CheckEveryHour;
    // Reached for less than 3600 seconds, including zero and negative numbers. These read as a
    // week and not as the nearest interval, an hour.
    return CheckEveryWeek;
}

void CorvinelPreferences::setCheckForUpdatesInterval(int value)
{
    // An index outside the table falls back to a week; the signal still reports what was asked for.
    const int seconds = value >= CheckEveryHour && value <= CheckEvery30Weeks
                            ? kIntervalSeconds[value]
                            : kIntervalSeconds[CheckEveryWeek];
    // Index 1 sets 86400 seconds, which the getter maps back to CheckEveryDay. Index 7 is outside
    // the table and sets 604800, so reading that back gives CheckEveryWeek while the signal below
    // carries 7.
    win_sparkle_set_update_check_interval(seconds);
    emit checkForUpdatesIntervalChanged(static_cast<CheckForUpdatesInterval>(value));
}

bool CorvinelPreferences::downloadUpdatesAuto() const
{
    // A missing key reads as false. Unlike the two update settings before it, this one is kept in
    // the QSettings store.
    return read(QStringLiteral("DownloadUpdatesAuto")).value<bool>();
}

void CorvinelPreferences::setDownloadUpdatesAuto(bool value)
{
    write(QStringLiteral("DownloadUpdatesAuto"), value);
    emit downloadUpdatesAutoChanged(value);
}

bool CorvinelPreferences::sendSystemProfileWhenCheckingForUpdates() const
{
    return read(QStringLiteral("SendSystemProfileWhenCheckingForUpdates"), true).value<bool>();
}

void CorvinelPreferences::setSendSystemProfileWhenCheckingForUpdates(bool value)
{
    write(QStringLiteral("SendSystemProfileWhenCheckingForUpdates"), value);
    emit sendSystemProfileWhenCheckingForUpdatesChanged(value);
}

NUMBER_DISPLAY_TYPE CorvinelPreferences::selectionPosDisplayType() const
{
    // Positions default to hexadecimal, while the getters for the selection length and the result
    // offset pass decimal. The default has to be repeated in each getter, because read() knows
    // nothing about individual keys.
    return toNumberDisplayType(
        read(QStringLiteral("SelectionPosDisplayType"), static_cast<int>(NUMBER_DISPLAY_HEX)));
}

void CorvinelPreferences::setSelectionPosDisplayType(NUMBER_DISPLAY_TYPE value)
{
    write(QStringLiteral("SelectionPosDisplayType"), static_cast<int>(value));
    emit selectionPosDisplayTypeChanged(value);
}

NUMBER_DISPLAY_TYPE CorvinelPreferences::selectionEndDisplayType() const
{
    return toNumberDisplayType(
        read(QStringLiteral("SelectionEndDisplayType"), static_cast<int>(NUMBER_DISPLAY_HEX)));
}

void CorvinelPreferences::setSelectionEndDisplayType(NUMBER_DISPLAY_TYPE value)
{
    write(QStringLiteral("SelectionEndDisplayType"), static_cast<int>(value));
    emit selectionEndDisplayTypeChanged(value);
}

NUMBER_DISPLAY_TYPE CorvinelPreferences::selectionLengthDisplayType() const
{
    return toNumberDisplayType(
        read(QStringLiteral("SelectionLengthDisplayType"), static_cast<int>(NUMBER_DISPLAY_DECIMAL)));
}

void CorvinelPreferences::setSelectionLengthDisplayType(NUMBER_DISPLAY_TYPE value)
{
    // The setter does not check the range; the getter does. A number outside the enumeration would
    // be stored and emitted unchanged but read back as the zero value.
    write(QStringLiteral("SelectionLengthDisplayType"), static_cast<int>(value));
    emit selectionLengthDisplayTypeChanged(value);
}

NUMBER_DISPLAY_TYPE CorvinelPreferences::resultPosDisplayType() const
{
    return toNumberDisplayType(
        read(QStringLiteral("ResultPosDisplayType"), static_cast<int>(NUMBER_DISPLAY_HEX)));
}

void CorvinelPreferences::setResultPosDisplayType(NUMBER_DISPLAY_TYPE value)
{
    write(QStringLiteral("ResultPosDisplayType"), static_cast<int>(value));
    emit resultPosDisplayTypeChanged(value);
}

NUMBER_DISPLAY_TYPE CorvinelPreferences::resultOffsetDisplayType() const
{
    return toNumberDisplayType(
        read(QStringLiteral("ResultOffsetDisplayType"), static_cast<int>(NUMBER_DISPLAY_DECIMAL)));
}

void CorvinelPreferences::setResultOffsetDisplayType(NUMBER_DISPLAY_TYPE value)
{
    write(QStringLiteral("ResultOffsetDisplayType"), static_cast<int>(value));
    emit resultOffsetDisplayTypeChanged(value);
}

bool CorvinelPreferences::resultsConnectedToHexView() const
{
    // Each direction of the link between results and hex view has its own key, so one can be
    // switched off while the other keeps working. Both start as true.
    return read(QStringLiteral("ResultsConnectedToHexView"), true).value<bool>();
}

void CorvinelPreferences::setResultsConnectedToHexView(bool value)
{
    write(QStringLiteral("ResultsConnectedToHexView"), value);
    emit resultsConnectedToHexViewChanged(value);
}

bool CorvinelPreferences::hexViewConnectedToResults() const
{
    return read(QStringLiteral("HexViewConnectedToResults"), true).value<bool>();
}

void CorvinelPreferences::setHexViewConnectedToResults(bool value)
{
    write(QStringLiteral("HexViewConnectedToResults"), value);
    emit hexViewConnectedToResultsChanged(value);
}

bool CorvinelPreferences::showWelcomePanel() const
{
    return read(QStringLiteral("ShowWelcomePanel"), true).value<bool>();
}

void CorvinelPreferences::setShowWelcomePanel(bool value)
{
    write(QStringLiteral("ShowWelcomePanel"), value);
    emit showWelcomePanelChanged(value);
}

LINE_NUMBER_FORMAT CorvinelPreferences::logPositionFormat() const
{
    // Uses the same format type and default as lineNumberFormat() but its own key, so changing the
    // format in one place does not affect the other.
    return toLineNumberFormat(
        read(QStringLiteral("LogPositionFormat"), static_cast<int>(LINE_NUMBER_FORMAT_HEX)));
}

void CorvinelPreferences::setLogPositionFormat(LINE_NUMBER_FORMAT value)
{
    write(QStringLiteral("LogPositionFormat"), static_cast<int>(value));
    emit logPositionFormatChanged(value);
}

bool CorvinelPreferences::resultsPositionColumnVisible() const
{
    // Each results column has its own flag, and all six default to true. Nothing here prevents all
    // of them from being switched off together.
    return read(QStringLiteral("ResultsPositionColumnVisible"), true).value<bool>();
}

void CorvinelPreferences::setResultsPositionColumnVisible(bool value)
{
    write(QStringLiteral("ResultsPositionColumnVisible"), value);
    emit resultsPositionColumnVisibleChanged(value);
}

bool CorvinelPreferences::resultsOffsetColumnVisible() const
{
    return read(QStringLiteral("ResultsOffsetColumnVisible"), true).value<bool>();
}

void CorvinelPreferences::setResultsOffsetColumnVisible(bool value)
{
    write(QStringLiteral("ResultsOffsetColumnVisible"), value);
    emit resultsOffsetColumnVisibleChanged(value);
}

bool CorvinelPreferences::resultsLengthColumnVisible() const
{
    return read(QStringLiteral("ResultsLengthColumnVisible"), true).value<bool>();
}

void CorvinelPreferences::setResultsLengthColumnVisible(bool value)
{
    write(QStringLiteral("ResultsLengthColumnVisible"), value);
    emit resultsLengthColumnVisibleChanged(value);
}

bool CorvinelPreferences::resultsIndexColumnVisible() const
{
    return read(QStringLiteral("ResultsIndexColumnVisible"), true).value<bool>();
}

void CorvinelPreferences::setResultsIndexColumnVisible(bool value)
{
    write(QStringLiteral("ResultsIndexColumnVisible"), value);
    emit resultsIndexColumnVisibleChanged(value);
}

bool CorvinelPreferences::resultsNameColumnVisible() const
{
    return read(QStringLiteral("ResultsNameColumnVisible"), true).value<bool>();
}

void CorvinelPreferences::setResultsNameColumnVisible(bool value)
{
    write(QStringLiteral("ResultsNameColumnVisible"), value);
    emit resultsNameColumnVisibleChanged(value);
}

bool CorvinelPreferences::resultsValueColumnVisible() const
{
    return read(QStringLiteral("ResultsValueColumnVisible"), true).value<bool>();
}

void CorvinelPreferences::setResultsValueColumnVisible(bool value)
{
    write(QStringLiteral("ResultsValueColumnVisible"), value);
    emit resultsValueColumnVisibleChanged(value);
}

QString CorvinelPreferences::diffAlgorithm() const
{
    // The default is the integer 0, which converts to the text "0". Without a stored value,
    // callers therefore get a string of one character and not an empty one.
    return read(QStringLiteral("DiffAlgorithm"), 0).value<QString>();
}

void CorvinelPreferences::setDiffAlgorithm(const QString& value)
{
    write(QStringLiteral("DiffAlgorithm"), value);
    emit diffAlgorithmChanged(value);
}
