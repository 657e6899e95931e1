// The application's preferences: every user setting, kept in the native settings store, offered as a
// property with a getter, a setter slot and a change signal so that widgets can follow changes live.
#ifndef PLENWOOD_CORVINELPREFERENCES_H
#define PLENWOOD_CORVINELPREFERENCES_H

#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>
#include <QVariant>

#include "c/types.h"

#include <stdint.h>

// A forward declaration is enough because this header only holds a pointer to the class, which
// spares its users the QSettings header.
class QSettings;

// These make the two types usable inside a QVariant, which is how Qt passes property values. They
// stand outside the class and before it, since the macro must be used at global scope and the
// properties below already need the types.
Q_DECLARE_METATYPE(LINE_NUMBER_FORMAT)
Q_DECLARE_METATYPE(NUMBER_DISPLAY_TYPE)

// One object per process (instance()); getters read the store on every call and nothing is cached.
// Setters always write and always emit, even when the value is unchanged.
class CorvinelPreferences : public QObject {
    Q_OBJECT
    Q_PROPERTY(
        bool suggestGrammars READ suggestGrammars WRITE setSuggestGrammars NOTIFY suggestGrammarsChanged)
    Q_PROPERTY(bool applyGrammarsWithoutAsking READ applyGrammarsWithoutAsking WRITE
                   setApplyGrammarsWithoutAsking NOTIFY applyGrammarsWithoutAskingChanged)
    Q_PROPERTY(bool hideCompleteGrammars READ hideCompleteGrammars WRITE setHideCompleteGrammars NOTIFY
                   hideCompleteGrammarsChanged)
    Q_PROPERTY(bool showGrammarsAvailableOnTheWebsite READ showGrammarsAvailableOnTheWebsite WRITE
                   setShowGrammarsAvailableOnTheWebsite NOTIFY showGrammarsAvailableOnTheWebsiteChanged)
    Q_PROPERTY(bool parseFilesOnGrammarChangesAuto READ parseFilesOnGrammarChangesAuto WRITE
                   setParseFilesOnGrammarChangesAuto NOTIFY sigParseFilesOnGrammarChangesAutoChanged)
    Q_PROPERTY(bool displayPrefix READ displayPrefix WRITE setDisplayPrefix NOTIFY displayPrefixChanged)
    Q_PROPERTY(bool displayTextWithResults READ displayTextWithResults WRITE setDisplayTextWithResults NOTIFY
                   displayTextWithResultsChanged)
    Q_PROPERTY(int bytesPerColumn READ bytesPerColumn WRITE setBytesPerColumn NOTIFY bytesPerColumnChanged)
    Q_PROPERTY(int bytesPerLine READ bytesPerLine WRITE setBytesPerLine NOTIFY bytesPerLineChanged)
    Q_PROPERTY(
        bool copyBytesAsText READ copyBytesAsText WRITE setCopyBytesAsText NOTIFY copyBytesAsTextChanged)
    Q_PROPERTY(bool insertSpaces READ insertSpaces WRITE setInsertSpaces NOTIFY insertSpacesChanged)
    Q_PROPERTY(QFont hexEditorFont READ hexEditorFont WRITE setHexEditorFont NOTIFY hexEditorFontChanged)
    Q_PROPERTY(LINE_NUMBER_FORMAT lineNumberFormat READ lineNumberFormat WRITE setLineNumberFormat NOTIFY
                   lineNumberFormatChanged)
    Q_PROPERTY(bool highlightInvalidBytes READ highlightInvalidBytes WRITE setHighlightInvalidBytes NOTIFY
                   highlightInvalidBytesChanged)
    Q_PROPERTY(
        bool msgFatalEnabled READ msgFatalEnabled WRITE setMsgFatalEnabled NOTIFY msgFatalEnabledChanged)
    Q_PROPERTY(
        bool msgErrorEnabled READ msgErrorEnabled WRITE setMsgErrorEnabled NOTIFY msgErrorEnabledChanged)
    Q_PROPERTY(bool msgWarningEnabled READ msgWarningEnabled WRITE setMsgWarningEnabled NOTIFY
                   msgWarningEnabledChanged)
    Q_PROPERTY(bool msgInfoEnabled READ msgInfoEnabled WRITE setMsgInfoEnabled NOTIFY msgInfoEnabledChanged)
    Q_PROPERTY(bool msgVerboseEnabled READ msgVerboseEnabled WRITE setMsgVerboseEnabled NOTIFY
                   msgVerboseEnabledChanged)
    Q_PROPERTY(int msgShowIn READ msgShowIn WRITE setMsgShowIn NOTIFY msgShowInChanged)
    Q_PROPERTY(
        QString currentEncoding READ currentEncoding WRITE setCurrentEncoding NOTIFY currentEncodingChanged)
    Q_PROPERTY(QColor mainSelectionFillColor READ mainSelectionFillColor WRITE setMainSelectionFillColor
                   NOTIFY mainSelectionFillColorChanged)
    Q_PROPERTY(QColor mainSelectionStrokeColor READ mainSelectionStrokeColor WRITE setMainSelectionStrokeColor
                   NOTIFY mainSelectionStrokeColorChanged)
    Q_PROPERTY(QColor secondarySelectionFillColor READ secondarySelectionFillColor WRITE
                   setSecondarySelectionFillColor NOTIFY secondarySelectionFillColorChanged)
    Q_PROPERTY(QColor secondarySelectionStrokeColor READ secondarySelectionStrokeColor WRITE
                   setSecondarySelectionStrokeColor NOTIFY secondarySelectionStrokeColorChanged)
    Q_PROPERTY(QColor textColor READ textColor WRITE setTextColor NOTIFY textColorChanged)
    Q_PROPERTY(QColor lineColor READ lineColor WRITE setLineColor NOTIFY lineColorChanged)
    Q_PROPERTY(
        QColor lineOffsetColor READ lineOffsetColor WRITE setLineOffsetColor NOTIFY lineOffsetColorChanged)
    Q_PROPERTY(
        QColor backgroundColor READ backgroundColor WRITE setBackgroundColor NOTIFY backgroundColorChanged)
    Q_PROPERTY(QColor searchHighlightColor READ searchHighlightColor WRITE setSearchHighlightColor NOTIFY
                   searchHighlightColorChanged)
    Q_PROPERTY(QColor invalidCharacterColor READ invalidCharacterColor WRITE setInvalidCharacterColor NOTIFY
                   invalidCharacterColorChanged)
    Q_PROPERTY(QColor diffEqualColor READ diffEqualColor WRITE setDiffEqualColor NOTIFY diffEqualColorChanged)
    Q_PROPERTY(QColor diffDifferentColor READ diffDifferentColor WRITE setDiffDifferentColor NOTIFY
                   diffDifferentColorChanged)
    Q_PROPERTY(QColor diffInsertedColor READ diffInsertedColor WRITE setDiffInsertedColor NOTIFY
                   diffInsertedColorChanged)
    Q_PROPERTY(QColor diffDeletedColor READ diffDeletedColor WRITE setDiffDeletedColor NOTIFY
                   diffDeletedColorChanged)
    Q_PROPERTY(QColor diffNotMatchedColor READ diffNotMatchedColor WRITE setDiffNotMatchedColor NOTIFY
                   diffNotMatchedColorChanged)
    Q_PROPERTY(bool checkForUpdatesAuto READ checkForUpdatesAuto WRITE setCheckForUpdatesAuto NOTIFY
                   checkForUpdatesAutoChanged)
    Q_PROPERTY(
        CorvinelPreferences::CheckForUpdatesInterval checkForUpdatesInterval READ checkForUpdatesInterval
            WRITE setCheckForUpdatesInterval NOTIFY checkForUpdatesIntervalChanged)
    Q_PROPERTY(bool downloadUpdatesAuto READ downloadUpdatesAuto WRITE setDownloadUpdatesAuto NOTIFY
                   downloadUpdatesAutoChanged)
    Q_PROPERTY(
        bool sendSystemProfileWhenCheckingForUpdates READ sendSystemProfileWhenCheckingForUpdates WRITE
            setSendSystemProfileWhenCheckingForUpdates NOTIFY sendSystemProfileWhenCheckingForUpdatesChanged)
    Q_PROPERTY(NUMBER_DISPLAY_TYPE selectionPosDisplayType READ selectionPosDisplayType WRITE
                   setSelectionPosDisplayType NOTIFY selectionPosDisplayTypeChanged)
    Q_PROPERTY(NUMBER_DISPLAY_TYPE selectionEndDisplayType READ selectionEndDisplayType WRITE
                   setSelectionEndDisplayType NOTIFY selectionEndDisplayTypeChanged)
    Q_PROPERTY(NUMBER_DISPLAY_TYPE selectionLengthDisplayType READ selectionLengthDisplayType WRITE
                   setSelectionLengthDisplayType NOTIFY selectionLengthDisplayTypeChanged)
    Q_PROPERTY(NUMBER_DISPLAY_TYPE resultPosDisplayType READ resultPosDisplayType WRITE
                   setResultPosDisplayType NOTIFY resultPosDisplayTypeChanged)
    Q_PROPERTY(NUMBER_DISPLAY_TYPE resultOffsetDisplayType READ resultOffsetDisplayType WRITE
                   setResultOffsetDisplayType NOTIFY resultOffsetDisplayTypeChanged)
    Q_PROPERTY(bool resultsConnectedToHexView READ resultsConnectedToHexView WRITE
                   setResultsConnectedToHexView NOTIFY resultsConnectedToHexViewChanged)
    Q_PROPERTY(bool hexViewConnectedToResults READ hexViewConnectedToResults WRITE
                   setHexViewConnectedToResults NOTIFY hexViewConnectedToResultsChanged)
    Q_PROPERTY(
        bool showWelcomePanel READ showWelcomePanel WRITE setShowWelcomePanel NOTIFY showWelcomePanelChanged)
    Q_PROPERTY(LINE_NUMBER_FORMAT logPositionFormat READ logPositionFormat WRITE setLogPositionFormat NOTIFY
                   logPositionFormatChanged)
    Q_PROPERTY(bool resultsPositionColumnVisible READ resultsPositionColumnVisible WRITE
                   setResultsPositionColumnVisible NOTIFY resultsPositionColumnVisibleChanged)
    Q_PROPERTY(bool resultsOffsetColumnVisible READ resultsOffsetColumnVisible WRITE
                   setResultsOffsetColumnVisible NOTIFY resultsOffsetColumnVisibleChanged)
    Q_PROPERTY(bool resultsLengthColumnVisible READ resultsLengthColumnVisible WRITE
                   setResultsLengthColumnVisible NOTIFY resultsLengthColumnVisibleChanged)
    Q_PROPERTY(bool resultsIndexColumnVisible READ resultsIndexColumnVisible WRITE
                   setResultsIndexColumnVisible NOTIFY resultsIndexColumnVisibleChanged)
    Q_PROPERTY(bool resultsNameColumnVisible READ resultsNameColumnVisible WRITE setResultsNameColumnVisible
                   NOTIFY resultsNameColumnVisibleChanged)
    Q_PROPERTY(bool resultsValueColumnVisible READ resultsValueColumnVisible WRITE
                   setResultsValueColumnVisible NOTIFY resultsValueColumnVisibleChanged)
    Q_PROPERTY(QString diffAlgorithm READ diffAlgorithm WRITE setDiffAlgorithm NOTIFY diffAlgorithmChanged)

public:
    // Index into the table of automatic update check intervals. The slot passes any index it is given on
    // to the signal, so the type must hold every int.
    enum CheckForUpdatesInterval : int {
        // The numbers are positions in kIntervalSeconds, so the enumerators and that table must
        // keep the same order. Index 0 stands for 3600 seconds.
        CheckEveryHour = 0,
        // Index 1 stands for 86400 seconds, which is 24 times 3600.
        CheckEveryDay = 1,
        // Index 2 stands for 604800 seconds, seven days. It is also the fallback in both
        // directions: for an index outside the table and for a reported interval shorter than an
        // hour.
        CheckEveryWeek = 2,
        // Index 3 stands for 18144000 seconds, 30 times 604800. As the highest index it is the
        // setter's upper bound, so an interval added after it needs a table entry and a new bound.
        CheckEvery30Weeks = 3,
    };
    // Gives Qt's meta-object system the enumerator names, so that values can be turned into text
    // and back. It has to follow the enumeration it names.
    Q_ENUM(CheckForUpdatesInterval)

    // The process's preferences, created on the first call; iniFile selects an INI file instead of the
    // native store and only counts on that first call. The object lives until the process ends.
    static CorvinelPreferences* instance(bool iniFile = false);

    // Closes the store. It does not clear the pointer behind instance(), so the object returned
    // from there must not be deleted by its users; only objects built directly may be.
    ~CorvinelPreferences() override;

    // The font used when none is stored: the system's monospaced font.
    static QFont defaultHexEditorFont();

    // The getters are const and read the store anew, so a caller that needs a value in a tight
    // loop does well to fetch it once before the loop.
    bool suggestGrammars() const;
    // Off unless stored otherwise, as is hideCompleteGrammars(); the other grammar settings are on
    // by default.
    bool applyGrammarsWithoutAsking() const;
    bool hideCompleteGrammars() const;
    bool showGrammarsAvailableOnTheWebsite() const;
    bool parseFilesOnGrammarChangesAuto() const;
    bool displayPrefix() const;
    bool displayTextWithResults() const;
    // 4 when nothing is stored. No range is enforced on the way in or out, so the result can be
    // zero or negative if such a number was set.
    int bytesPerColumn() const;
    // -1 when nothing is stored, so the result cannot be used as a count without looking at its
    // sign first.
    int bytesPerLine() const;
    bool copyBytesAsText() const;
    bool insertSpaces() const;
    // Can write to the store although it is const: a font entry that cannot be decoded is replaced
    // by the default font during the call.
    QFont hexEditorFont() const;
    // Always within the enumeration, whatever number the store holds, so a switch over its
    // enumerators needs no extra case for stray values.
    LINE_NUMBER_FORMAT lineNumberFormat() const;
    bool highlightInvalidBytes() const;
    // The five message flags are independent. Switching one level on does not switch on the more
    // serious ones, so each has to be asked for separately.
    bool msgFatalEnabled() const;
    bool msgErrorEnabled() const;
    bool msgWarningEnabled() const;
    bool msgInfoEnabled() const;
    bool msgVerboseEnabled() const;
    // A plain int with 0 as the result for a missing entry. Unlike the enumerations, it gets no
    // range check.
    int msgShowIn() const;
    // A character set name as text, ISO_8859-1:1987 if none is stored. Whoever looks the encoding
    // up has to deal with a name that is not found.
    QString currentEncoding() const;
    // For each color getter, the default replaces a missing entry only. An entry that is not a
    // color gives an invalid QColor, which callers can detect with isValid().
    QColor mainSelectionFillColor() const;
    QColor mainSelectionStrokeColor() const;
    QColor secondarySelectionFillColor() const;
    QColor secondarySelectionStrokeColor() const;
    QColor textColor() const;
    QColor lineColor() const;
    QColor lineOffsetColor() const;
    QColor backgroundColor() const;
    QColor searchHighlightColor() const;
    QColor invalidCharacterColor() const;
    QColor diffEqualColor() const;
    QColor diffDifferentColor() const;
    QColor diffInsertedColor() const;
    QColor diffDeletedColor() const;
    QColor diffNotMatchedColor() const;
    // Asks the updater and not the QSettings store, so the iniFile choice made in instance() has
    // no influence on the result.
    bool checkForUpdatesAuto() const;
    // Rounds down to the longest listed interval that fits: 700000 seconds reads as
    // CheckEveryWeek, because it is more than 604800 and less than 18144000. The exact number of
    // seconds is not available here.
    CorvinelPreferences::CheckForUpdatesInterval checkForUpdatesInterval() const;
    // Kept in the QSettings store and off by default, independently of checkForUpdatesAuto().
    // Neither getter takes the other into account.
    bool downloadUpdatesAuto() const;
    // Also from the QSettings store, but true when no entry exists.
    bool sendSystemProfileWhenCheckingForUpdates() const;
    // The five display types are separate settings, so a position can be shown in hexadecimal next
    // to a length in decimal, which is also how the defaults are set. Stray numbers in the store
    // read as the zero value.
    NUMBER_DISPLAY_TYPE selectionPosDisplayType() const;
    NUMBER_DISPLAY_TYPE selectionEndDisplayType() const;
    NUMBER_DISPLAY_TYPE selectionLengthDisplayType() const;
    NUMBER_DISPLAY_TYPE resultPosDisplayType() const;
    NUMBER_DISPLAY_TYPE resultOffsetDisplayType() const;
    bool resultsConnectedToHexView() const;
    bool hexViewConnectedToResults() const;
    bool showWelcomePanel() const;
    // Has the same type as lineNumberFormat() but does not follow it; each must be set by itself.
    LINE_NUMBER_FORMAT logPositionFormat() const;
    // The six column flags describe visibility only. They hold neither the order nor the width of
    // a column.
    bool resultsPositionColumnVisible() const;
    bool resultsOffsetColumnVisible() const;
    bool resultsLengthColumnVisible() const;
    bool resultsIndexColumnVisible() const;
    bool resultsNameColumnVisible() const;
    bool resultsValueColumnVisible() const;
    // Text, although the default comes from a number: "0" when nothing is stored. Compare it as a
    // string.
    QString diffAlgorithm() const;

public slots:
    // These are slots so that a widget's signal with a matching argument can be connected
    // directly. A widget that is also updated from the change signal should not emit again for an
    // unchanged value, or the two would call each other endlessly, because the setter does not
    // compare old and new.
    void setSuggestGrammars(bool value);
    void setApplyGrammarsWithoutAsking(bool value);
    void setHideCompleteGrammars(bool value);
    void setShowGrammarsAvailableOnTheWebsite(bool value);
    void setParseFilesOnGrammarChangesAuto(bool value);
    void setDisplayPrefix(bool value);
    void setDisplayTextWithResults(bool value);
    // Takes any int, zero and negative numbers included, and stores and emits it unchanged. Limits
    // have to be applied by the caller.
    void setBytesPerColumn(int value);
    void setBytesPerLine(int value);
    void setCopyBytesAsText(bool value);
    void setInsertSpaces(bool value);
    // Stores the font as given, without testing for a fixed pitch. Only the default font is
    // selected with that in mind.
    void setHexEditorFont(const QFont& value);
    // Saves the numeric value of the enumerator, so existing numbers must keep their meaning when
    // the enumeration grows.
    void setLineNumberFormat(LINE_NUMBER_FORMAT value);
    void setHighlightInvalidBytes(bool value);
    void setMsgFatalEnabled(bool value);
    void setMsgErrorEnabled(bool value);
    void setMsgWarningEnabled(bool value);
    void setMsgInfoEnabled(bool value);
    void setMsgVerboseEnabled(bool value);
    void setMsgShowIn(int value);
    // Does not check the name, so a misspelled encoding is saved and comes back unchanged from
    // currentEncoding().
    void setCurrentEncoding(const QString& value);
    // Changes a single color. There is no combined signal for a group, so setting all four
    // selection colors causes four writes and four notifications.
    void setMainSelectionFillColor(const QColor& value);
    void setMainSelectionStrokeColor(const QColor& value);
    void setSecondarySelectionFillColor(const QColor& value);
    void setSecondarySelectionStrokeColor(const QColor& value);
    void setTextColor(const QColor& value);
    void setLineColor(const QColor& value);
    void setLineOffsetColor(const QColor& value);
    void setBackgroundColor(const QColor& value);
    void setSearchHighlightColor(const QColor& value);
    void setInvalidCharacterColor(const QColor& value);
    void setDiffEqualColor(const QColor& value);
    void setDiffDifferentColor(const QColor& value);
    void setDiffInsertedColor(const QColor& value);
    void setDiffDeletedColor(const QColor& value);
    void setDiffNotMatchedColor(const QColor& value);
    // Changes the updater's own switch and leaves the interval as it is, so turning checks off and
    // on again does not go through setCheckForUpdatesInterval().
    void setCheckForUpdatesAuto(bool value);
    // Takes an int where the property has the enumeration type, so that an index signal, such as
    // that of a combo box, can be connected directly. The enumeration converts to int implicitly,
    // which lets the property use the same setter.
    void setCheckForUpdatesInterval(int value);
    void setDownloadUpdatesAuto(bool value);
    void setSendSystemProfileWhenCheckingForUpdates(bool value);
    // Expects one of the type's enumerators. The range is checked on reading only, so another
    // number would reach listeners even though the getter never returns it.
    void setSelectionPosDisplayType(NUMBER_DISPLAY_TYPE value);
    void setSelectionEndDisplayType(NUMBER_DISPLAY_TYPE value);
    void setSelectionLengthDisplayType(NUMBER_DISPLAY_TYPE value);
    void setResultPosDisplayType(NUMBER_DISPLAY_TYPE value);
    void setResultOffsetDisplayType(NUMBER_DISPLAY_TYPE value);
    void setResultsConnectedToHexView(bool value);
    void setHexViewConnectedToResults(bool value);
    void setShowWelcomePanel(bool value);
    void setLogPositionFormat(LINE_NUMBER_FORMAT value);
    void setResultsPositionColumnVisible(bool value);
    void setResultsOffsetColumnVisible(bool value);
    void setResultsLengthColumnVisible(bool value);
    void setResultsIndexColumnVisible(bool value);
    void setResultsNameColumnVisible(bool value);
    void setResultsValueColumnVisible(bool value);
    // Accepts any text, with no list of known algorithms to compare it with.
    void setDiffAlgorithm(const QString& value);

signals:
    // A change signal means that the setter was called, not that the value differs. Receivers for
    // which a refresh is expensive should compare with what they already show.
    void suggestGrammarsChanged(bool value);
    void applyGrammarsWithoutAskingChanged(bool value);
    void hideCompleteGrammarsChanged(bool value);
    void showGrammarsAvailableOnTheWebsiteChanged(bool value);
    // The one signal here with a sig prefix. The property declaration uses this name too, so the
    // two have to be renamed together.
    void sigParseFilesOnGrammarChangesAutoChanged(bool value);
    void displayPrefixChanged(bool value);
    void displayTextWithResultsChanged(bool value);
    void bytesPerColumnChanged(int value);
    void bytesPerLineChanged(int value);
    void copyBytesAsTextChanged(bool value);
    void insertSpacesChanged(bool value);
    // The font arrives by reference, so a directly connected receiver that wants to keep it has to
    // copy it. The repair inside hexEditorFont() does not send this signal.
    void hexEditorFontChanged(const QFont& value);
    // The argument type must stay spelled as it is registered in the constructor; otherwise queued
    // delivery cannot find it by name.
    void lineNumberFormatChanged(LINE_NUMBER_FORMAT value);
    void highlightInvalidBytesChanged(bool value);
    void msgFatalEnabledChanged(bool value);
    void msgErrorEnabledChanged(bool value);
    void msgWarningEnabledChanged(bool value);
    void msgInfoEnabledChanged(bool value);
    void msgVerboseEnabledChanged(bool value);
    void msgShowInChanged(int value);
    void currentEncodingChanged(const QString& value);
    // Carries only the color that changed. A view that paints fill and stroke together has to
    // listen to both signals or read the other color itself.
    void mainSelectionFillColorChanged(const QColor& value);
    void mainSelectionStrokeColorChanged(const QColor& value);
    void secondarySelectionFillColorChanged(const QColor& value);
    void secondarySelectionStrokeColorChanged(const QColor& value);
    void textColorChanged(const QColor& value);
    void lineColorChanged(const QColor& value);
    void lineOffsetColorChanged(const QColor& value);
    void backgroundColorChanged(const QColor& value);
    void searchHighlightColorChanged(const QColor& value);
    void invalidCharacterColorChanged(const QColor& value);
    void diffEqualColorChanged(const QColor& value);
    void diffDifferentColorChanged(const QColor& value);
    void diffInsertedColorChanged(const QColor& value);
    void diffDeletedColorChanged(const QColor& value);
    void diffNotMatchedColorChanged(const QColor& value);
    // Sent only when the setter here is called. A change made directly in the updater causes no
    // signal, so a dialog should read the getter when it opens.
    void checkForUpdatesAutoChanged(bool value);
    // The value may lie outside the four enumerators, since the slot casts whatever index it
    // received. A receiver that uses it as an index must check it first or call
    // checkForUpdatesInterval(), which returns one of the four.
    void checkForUpdatesIntervalChanged(CorvinelPreferences::CheckForUpdatesInterval value);
    void downloadUpdatesAutoChanged(bool value);
    void sendSystemProfileWhenCheckingForUpdatesChanged(bool value);
    void selectionPosDisplayTypeChanged(NUMBER_DISPLAY_TYPE value);
    void selectionEndDisplayTypeChanged(NUMBER_DISPLAY_TYPE value);
    void selectionLengthDisplayTypeChanged(NUMBER_DISPLAY_TYPE value);
    void resultPosDisplayTypeChanged(NUMBER_DISPLAY_TYPE value);
    void resultOffsetDisplayTypeChanged(NUMBER_DISPLAY_TYPE value);
    void resultsConnectedToHexViewChanged(bool value);
    void hexViewConnectedToResultsChanged(bool value);
    void showWelcomePanelChanged(bool value);
    void logPositionFormatChanged(LINE_NUMBER_FORMAT value);
    // Each column reports separately, so a table can show or hide the one concerned without
    // rebuilding the rest.
    void resultsPositionColumnVisibleChanged(bool value);
    void resultsOffsetColumnVisibleChanged(bool value);
    void resultsLengthColumnVisibleChanged(bool value);
    void resultsIndexColumnVisibleChanged(bool value);
    void resultsNameColumnVisibleChanged(bool value);
    void resultsValueColumnVisibleChanged(bool value);
    // Passes the text exactly as it was handed to the setter, even if it is empty.
    void diffAlgorithmChanged(const QString& value);

protected:
    // Opens the store and writes the default font on the first run. Protected so that tests can build
    // fresh objects over a store of their own; everyone else goes through instance().
    explicit CorvinelPreferences(bool iniFile);

private:
    // Without a second argument, a missing key gives an invalid QVariant, which the getters
    // convert to false, 0 or a default-constructed object. Pass a default wherever that is not the
    // wanted starting value.
    QVariant read(const QString& key, const QVariant& defaultValue = QVariant()) const;
    // The store is not state of this object: the getter of the font repairs it too.
    void write(const QString& key, const QVariant& value) const;

    // Owned by this object and set once in the constructor, so it is valid in each method. It has
    // no QObject parent, which is why the destructor deletes it explicitly.
    QSettings* settings;
};

#endif
