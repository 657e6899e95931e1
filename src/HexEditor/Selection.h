// Selections of the hex view and the manager that turns caret and selection gestures into changes of them.
// No Qt here: the Qt side derives from SelectionManager to turn its two notifications into signals.
#ifndef PLENWOOD_SRC_HEXEDITOR_SELECTION_H
#define PLENWOOD_SRC_HEXEDITOR_SELECTION_H

#include "c/bytestorage.h"

#include <stdint.h>

#include <memory>
#include <vector>

class Selection;

// Told of every change of a selection or of the caret; the hex editor core implements it.
class SelectionObserver {
public:
    virtual ~SelectionObserver() = default;
    virtual void positionChanged(BYTEARRAYPOS position) = 0;
    virtual void insertPositionChanged(BYTEARRAYPOS position) = 0;
    virtual void refresh() = 0;
    virtual void selectionAdded() = 0;
    virtual void ensurePositionVisible(BYTEARRAYPOS position) = 0;
    virtual bool isValidPosition(BYTEARRAYPOS position) = 0;
    virtual void selectionRangeChanged(Selection* selection) = 0;
    // The width of a line, which Up, Down and the line-end gestures move by. The observer owns it (the hex
    // core asks its line producer), so the manager asks for it instead of keeping a copy.
    virtual uint32_t bytesPerLine() const = 0;
};

// One byte range, both ends inclusive: start = min(anchor, caret), end = max(anchor, caret).
class Selection {
public:
    explicit Selection(SelectionObserver* observer);

    BYTEARRAYPOS anchor() const { return anchor_; }
    BYTEARRAYPOS caret() const { return caret_; }
    BYTEARRAYPOS start() const { return anchor_ < caret_ ? anchor_ : caret_; }
    BYTEARRAYPOS end() const { return anchor_ < caret_ ? caret_ : anchor_; }
    uint64_t length() const { return end() - start() + 1; }
    BYTEARRAYPOS middle() const { return start() + (end() - start()) / 2; }
    bool isValid() const { return valid_; }

    // Stores the anchor without telling anyone.
    void setAnchor(BYTEARRAYPOS anchor) { anchor_ = anchor; }
    // Stores both ends; false (nothing changed) when both equal the stored ones of a valid selection.
    bool set(BYTEARRAYPOS anchor, BYTEARRAYPOS caret, bool notifyVisible, bool notifyRange);
    void setCaret(BYTEARRAYPOS caret, bool notifyVisible, bool notifyRange);
    // Moves whichever end is the start; a position that is negative as a signed number is ignored.
    void setStart(BYTEARRAYPOS position);
    // Moves whichever end is the end; a position the observer calls invalid is ignored.
    void setEnd(BYTEARRAYPOS position);
    void setEndWithFlags(BYTEARRAYPOS position, bool notifyVisible, bool notifyRange);

private:
    void moveEnd(bool moveStart, BYTEARRAYPOS position, bool notifyVisible, bool notifyRange);

    BYTEARRAYPOS anchor_ = 0;
    BYTEARRAYPOS caret_ = 0;
    bool valid_ = false;
    SelectionObserver* observer_;
};

// Extend directions of a selection.
enum SELECTION_DIRECTION {
    SELECTION_DIRECTION_NONE = 0,
    SELECTION_DIRECTION_BACKWARD = 1, // the start moves
    SELECTION_DIRECTION_FORWARD = 2,  // the end moves
};

// The selections of one hex view, the caret, insert mode and the extend direction. Gestures return whether
// they changed something; the core redraws only then. On an empty array no gesture changes anything.
class SelectionManager {
public:
    explicit SelectionManager(SelectionObserver* observer);
    virtual ~SelectionManager();
    SelectionManager(const SelectionManager&) = delete;
    SelectionManager& operator=(const SelectionManager&) = delete;

    // Called whenever the list of selections grows or is emptied.
    virtual void selectionCountChanged() = 0;
    virtual void selectionChanged(Selection* selection) = 0;

    int selectionCount() const { return static_cast<int>(selections_.size()); }
    Selection* selectionAt(int index) const;
    Selection* mainSelection() const { return main_; }
    Selection* firstSelection() const;
    Selection* lastSelection() const;
    // End of the last selection; 0 without one.
    BYTEARRAYPOS endOfLastSelection() const;
    uint64_t totalSelectedLength() const;
    std::vector<Selection*> selections() const;

    BYTEARRAYPOS caretPosition() const { return caretPosition_; }
    bool isInsertMode() const { return insertMode_; }
    void setInsertMode(bool insertMode) { insertMode_ = insertMode; }
    // The observer's bytes per line, at least 1.
    uint32_t bytesPerLine() const
    {
        const uint32_t bytesPerLine = observer_->bytesPerLine();
        return bytesPerLine > 0 ? bytesPerLine : 1;
    }
    uint64_t dataLength() const { return dataLength_; }
    uint32_t extendDirection() const { return direction_; }
    // Stores the length; a shorter one pulls the caret and the selections back inside the data.
    void setDataLength(uint64_t length);

    // Creates a selection at the caret when there is none and the data is not empty; returns the count
    // before.
    int ensureSelection();
    void keepFirstSelection();
    void clearSelections();
    bool setCaretPosition(BYTEARRAYPOS position);
    void setMainCaret(BYTEARRAYPOS position);

    bool extendTo(BYTEARRAYPOS position);
    bool clickAt(const BYTEARRAYRANGE& range, bool extend);
    bool dragTo(const BYTEARRAYRANGE& range);

    bool moveLeft();
    bool moveRight(uint64_t step);
    bool moveUp();
    bool moveDown();
    bool extendLeft();
    bool extendRight();
    bool extendUp();
    bool extendDown();
    bool extendToStart();
    bool extendToEnd();
    bool extendToLineStart();
    bool extendToLineEnd();
    bool selectAll();

private:
    void report();
    void emptyList();
    // Makes the selection an extend gesture works on, at the caret when there is none; false on empty data.
    bool prepareExtend();
    // Moves the main selection's start (or end) to target when moves, then reports; returns moves.
    bool moveEdge(bool start, bool moves, BYTEARRAYPOS target);
    bool extendLine(bool down);
    // Extends the main selection to a hit range: to its last byte from the middle on, else to its first.
    void extendToRange(const BYTEARRAYRANGE& range);
    BYTEARRAYPOS lastByte() const { return dataLength_ - 1; }
    BYTEARRAYPOS clampToData(BYTEARRAYPOS position) const
    {
        return position < dataLength_ ? position : lastByte();
    }

    std::vector<std::unique_ptr<Selection>> selections_;
    Selection* main_ = nullptr;
    uint64_t dataLength_ = 0;
    BYTEARRAYPOS caretPosition_ = 0;
    bool insertMode_ = false;
    uint32_t direction_ = SELECTION_DIRECTION_NONE;
    SelectionObserver* observer_;
};

#endif
