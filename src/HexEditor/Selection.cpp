/*
 * Keeps the byte ranges selected in the hex view and turns clicks, drags and cursor keys into
 * changes of them. A selection is an anchor and a caret, both positions of bytes it includes, with
 * start and end derived from their order. The manager owns the selections, points main_ at the one
 * that gestures change, and reports through one shared observer. In insert mode the caret is a
 * boundary between bytes and may exist without a selection; otherwise it rests on a byte held by a
 * one-byte selection. direction_ remembers which end the last extension moved, so that the
 * opposite key shrinks the range.
 */
#include "src/HexEditor/Selection.h"

#include <algorithm>

// The observer is called without a null check, so it must exist for as long as the selection
// reports changes.
Selection::Selection(SelectionObserver* observer) : observer_(observer) {}

// Answers false, with no notification, when a valid selection already has both positions. The
// first call on one that is not yet valid goes through even if the positions match.
bool Selection::set(BYTEARRAYPOS anchor, BYTEARRAYPOS caret, bool notifyVisible, bool notifyRange)
{
    if (valid_ && anchor == anchor_ && caret == caret_)
        return false;
    // The old ends have to be read before anchor_ and caret_ change, since start() and end()
    // follow from them.
    const BYTEARRAYPOS oldStart = start();
    const BYTEARRAYPOS oldEnd = end();
    anchor_ = anchor;
    caret_ = caret;
    valid_ = true;
    if (notifyVisible) {
        const bool startChanged = start() != oldStart;
        const bool endChanged = end() != oldEnd;
        // Shows the end that moved: going from 4..4 to 4..9 shows 9. When both ends or neither
        // moved, the anchor is shown instead.
        if (startChanged && !endChanged)
            observer_->ensurePositionVisible(start());
        else if (endChanged && !startChanged)
            observer_->ensurePositionVisible(end());
        else
            observer_->ensurePositionVisible(anchor_);
    }
    if (notifyRange)
        observer_->selectionRangeChanged(this);
    return true;
}

void Selection::setCaret(BYTEARRAYPOS caret, bool notifyVisible, bool notifyRange)
{
    if (valid_ && caret == caret_)
        return;
    const BYTEARRAYPOS oldStart = start();
    const BYTEARRAYPOS oldEnd = end();
    caret_ = caret;
    valid_ = true;
    if (notifyVisible) {
        // Both ends change when the caret crosses the anchor. With anchor 5, moving the caret from
        // 8 to 2 turns 5..8 into 2..5: 5 is shown first and 2 last, so the view settles at the
        // caret.
        if (end() != oldEnd)
            observer_->ensurePositionVisible(end());
        if (start() != oldStart)
            observer_->ensurePositionVisible(start());
    }
    if (notifyRange)
        observer_->selectionRangeChanged(this);
}

// Moves the lower or upper end by finding out whether anchor or caret stands there. With anchor 5
// and caret 2, moving the start changes the caret and moving the end changes the anchor. On a
// one-byte selection the start is the anchor and the end is the caret.
void Selection::moveEnd(bool moveStart, BYTEARRAYPOS position, bool notifyVisible, bool notifyRange)
{
    // The caret is the start when it lies below the anchor, the end when it does not.
    const bool moveCaret = moveStart ? caret_ < anchor_ : caret_ >= anchor_;
    BYTEARRAYPOS& moved = moveCaret ? caret_ : anchor_;
    if (valid_ && moved == position)
        return;
    moved = position;
    // True when the caret jumps over the anchor, as when anchor 5 and caret 8 have their end moved
    // to 3. The anchor then becomes the opposite end, so it is shown too.
    const bool passesAnchor = moveCaret && (moveStart ? position > anchor_ : position < anchor_);
    if (moveCaret)
        valid_ = true;
    if (notifyVisible) {
        observer_->ensurePositionVisible(position);
        if (passesAnchor)
            observer_->ensurePositionVisible(anchor_);
    }
    if (notifyRange)
        observer_->selectionRangeChanged(this);
}

void Selection::setStart(BYTEARRAYPOS position)
{
    // Refuses positions with the top bit set, which is what stepping below 0 wraps to: 0 - 1
    // becomes -1 when read as signed.
    if (static_cast<int64_t>(position) < 0)
        return;
    moveEnd(true, position, true, true);
}

void Selection::setEnd(BYTEARRAYPOS position)
{
    setEndWithFlags(position, true, true);
}

void Selection::setEndWithFlags(BYTEARRAYPOS position, bool notifyVisible, bool notifyRange)
{
    // A refused position leaves the selection as it is and notifies nobody. extendRight asks for
    // end() + 1 without a check of its own and leaves the decision to this one.
    if (!observer_->isValidPosition(position))
        return;
    moveEnd(false, position, notifyVisible, notifyRange);
}

// The same observer is handed to the selections that ensureSelection creates, so range changes and
// manager events arrive at one place.
SelectionManager::SelectionManager(SelectionObserver* observer) : observer_(observer) {}

SelectionManager::~SelectionManager() = default;

Selection* SelectionManager::selectionAt(int index) const
{
    // The returned pointer stays owned by selections_ and dies when its entry is removed.
    if (index < 0 || index >= selectionCount())
        return nullptr;
    return selections_[static_cast<size_t>(index)].get();
}

Selection* SelectionManager::firstSelection() const
{
    return selections_.empty() ? nullptr : selections_.front().get();
}

Selection* SelectionManager::lastSelection() const
{
    return selections_.empty() ? nullptr : selections_.back().get();
}

BYTEARRAYPOS SelectionManager::endOfLastSelection() const
{
    // 0 is also the end of a selection on the first byte alone, so the result cannot tell that
    // case from an empty list.
    return selections_.empty() ? 0 : selections_.back()->end();
}

uint64_t SelectionManager::totalSelectedLength() const
{
    uint64_t total = 0;
    for (const auto& selection : selections_)
        total += selection->length();
    return total;
}

// The vector is the caller's own, but its pointers are not: removing a selection leaves them
// dangling.
std::vector<Selection*> SelectionManager::selections() const
{
    std::vector<Selection*> copy;
    copy.reserve(selections_.size());
    for (const auto& selection : selections_)
        copy.push_back(selection.get());
    return copy;
}

void SelectionManager::report()
{
    if (main_ != nullptr)
        observer_->positionChanged(main_->caret());
}

void SelectionManager::emptyList()
{
    // main_ points into the list, so it is reset before the entries are destroyed. caretPosition_
    // is not updated here; callers that want the caret where the selection was must store it
    // first.
    main_ = nullptr;
    if (selections_.empty())
        return;
    selections_.clear();
    selectionCountChanged();
}

void SelectionManager::setDataLength(uint64_t length)
{
    const uint64_t previous = dataLength_;
    // A caret equal to the new length is kept, as it is the boundary behind the last byte.
    // Shrinking from 10 to 6 moves a caret at 8 to 6 and leaves one at 6 alone.
    if (length < previous && caretPosition_ > length) {
        caretPosition_ = length;
        observer_->positionChanged(caretPosition_);
    }
    // clampToData takes nothing but a position, so the new length has to be stored before the
    // selections are clamped below.
    dataLength_ = length;
    if (length >= previous)
        return;
    // Selections must keep to existing bytes, or later gestures and drawing read past the data.
    if (length == 0) {
        emptyList();
        return;
    }
    for (const auto& selection : selections_) {
        // The range change is announced without scrolling, because the data changed and not the
        // user's place in it. After a cut from 10 to 6 bytes, 4..8 becomes 4..5.
        if (selection->anchor() >= length || selection->caret() >= length)
            selection->set(clampToData(selection->anchor()), clampToData(selection->caret()), false, true);
    }
}

// Returns the count from before the call, so 0 means that a selection was just created or that
// there is no data. Callers therefore test main_ and not the result.
int SelectionManager::ensureSelection()
{
    const int before = selectionCount();
    if (!selections_.empty() || dataLength_ == 0)
        return before;
    selections_.push_back(std::make_unique<Selection>(observer_));
    main_ = selections_.back().get();
    // This runs before the new selection has a position; the count is announced again below, once
    // it has one.
    selectionCountChanged();
    // Outside insert mode the caret must rest on a byte: with 10 bytes, a caret at 10 goes back to
    // 9.
    if (!insertMode_ && caretPosition_ > 0 && caretPosition_ >= dataLength_)
        caretPosition_ = dataLength_ - 1;
    // In insert mode the caret may stand behind the last byte; the selection takes the byte before it.
    const BYTEARRAYPOS position = clampToData(caretPosition_);
    main_->set(position, position, true, true);
    observer_->selectionAdded();
    observer_->positionChanged(main_->caret());
    selectionCountChanged();
    return before;
}

void SelectionManager::keepFirstSelection()
{
    if (selections_.empty()) {
        ensureSelection();
        return;
    }
    if (selections_.size() > 1) {
        // main_ may point at one of the selections destroyed here, so it is set to the survivor
        // before the observers hear of the new count.
        selections_.resize(1);
        main_ = selections_.front().get();
        selectionCountChanged();
    }
}

void SelectionManager::clearSelections()
{
    // The caret takes over the start of the main selection, which has to be read before the list
    // is cleared. Unlike emptyList, this announces the count even if the list was already empty.
    if (main_ != nullptr)
        caretPosition_ = main_->start();
    main_ = nullptr;
    selections_.clear();
    selectionCountChanged();
}

// Ends any extension and puts the caret at one place: a bare boundary in insert mode, a one-byte
// selection otherwise. Returns whether anything changed, which in insert mode is always true.
bool SelectionManager::setCaretPosition(BYTEARRAYPOS position)
{
    direction_ = SELECTION_DIRECTION_NONE;
    // Collapsing a longer selection counts as a change even if the caret position stays equal.
    bool changed = totalSelectedLength() > 1;
    if (insertMode_ || selections_.size() >= 2) {
        if (main_ != nullptr)
            caretPosition_ = main_->start();
        emptyList();
        changed = true;
    }
    // With 10 bytes, a request for 12 becomes 10 in insert mode, behind the last byte, and 9
    // otherwise, on it.
    if (insertMode_)
        position = std::min<BYTEARRAYPOS>(position, dataLength_);
    else if (position >= dataLength_ && dataLength_ > 0)
        position = dataLength_ - 1;
    if (position != caretPosition_) {
        caretPosition_ = position;
        changed = true;
    }
    if (!insertMode_) {
        // A missing selection is created at caretPosition_, which is why that was updated first;
        // an existing one is moved by the set below.
        ensureSelection();
        if (main_ != nullptr) {
            main_->set(position, position, true, true);
            report();
        }
    }
    if (changed) {
        if (insertMode_)
            observer_->insertPositionChanged(position);
        observer_->ensurePositionVisible(position);
    }
    observer_->positionChanged(position);
    return changed;
}

// Collapses the main selection onto the position in insert mode too, where setCaretPosition would
// drop it.
void SelectionManager::setMainCaret(BYTEARRAYPOS position)
{
    ensureSelection();
    if (main_ == nullptr)
        return;
    main_->set(position, position, true, true);
    observer_->positionChanged(main_->caret());
}

// The end farther from the position becomes the anchor. For 10..20, position 30 gives 10..30 and
// position 12 gives 12..20. The backward case needs no clamping, since the position lies below the
// middle of an existing range.
bool SelectionManager::extendTo(BYTEARRAYPOS position)
{
    if (main_ == nullptr || dataLength_ == 0)
        return false;
    BYTEARRAYPOS anchor;
    if (position >= main_->middle()) {
        anchor = main_->start();
        position = clampToData(position);
        direction_ = SELECTION_DIRECTION_FORWARD;
    } else {
        anchor = main_->end();
        direction_ = SELECTION_DIRECTION_BACKWARD;
    }
    // The anchor was computed beforehand because setting it changes what start() and end() return.
    main_->setAnchor(anchor);
    main_->setCaret(position, true, true);
    return true;
}

void SelectionManager::extendToRange(const BYTEARRAYRANGE& range)
{
    // Takes in the whole range whichever way the selection grows: for offset 16 and length 4 the
    // caret goes to 19 forward and to 16 backward. main_ must not be null here.
    BYTEARRAYPOS position = range.offset;
    if (position >= main_->middle() && range.length != 0)
        position += range.length - 1;
    extendTo(position);
}

bool SelectionManager::clickAt(const BYTEARRAYRANGE& range, bool extend)
{
    direction_ = SELECTION_DIRECTION_NONE;
    if (dataLength_ == 0)
        return false;
    const BYTEARRAYPOS offset = range.offset;
    // With no selection in insert mode, the bytes between the caret boundary and the click are
    // selected. From caret 8, a one-byte click at 12 selects 8..12 and one at 3 selects 3..7.
    if (extend && insertMode_ && main_ == nullptr) {
        if (offset != caretPosition_) {
            ensureSelection();
            if (main_ != nullptr) {
                main_->setStart(std::min(offset, caretPosition_));
                BYTEARRAYPOS last = range.length > 0 ? offset + range.length - 1 : offset;
                // Byte 8 lies behind boundary 8, so a backward selection stops one byte earlier.
                // The subtraction cannot wrap, as the caret is above last here.
                if (last < caretPosition_)
                    last = caretPosition_ - 1;
                main_->setEnd(clampToData(last));
            }
        }
        observer_->positionChanged(offset);
        return true;
    }
    if (extend) {
        ensureSelection();
        if (main_ == nullptr)
            return false;
        extendToRange(range);
        report();
        // Sent after report(), so the clicked offset is the last position the observer hears, not
        // the selection's caret.
        observer_->positionChanged(offset);
        return true;
    }
    if (range.length > 1) {
        ensureSelection();
        if (main_ == nullptr)
            return false;
        main_->set(clampToData(offset), clampToData(offset + range.length - 1), true, true);
        return true;
    }
    return setCaretPosition(offset);
}

bool SelectionManager::dragTo(const BYTEARRAYRANGE& range)
{
    if (dataLength_ == 0)
        return false;
    const BYTEARRAYPOS offset = range.offset;
    if (main_ == nullptr && !insertMode_)
        ensureSelection();
    // A drag in insert mode starts from the bare caret boundary; the selection is created once the
    // pointer leaves it.
    if (main_ == nullptr) {
        if (offset != caretPosition_) {
            const BYTEARRAYPOS caret = caretPosition_;
            ensureSelection();
            if (main_ != nullptr) {
                // Between the caret boundary and the pointer's boundary lie the bytes to select.
                if (offset >= caret) {
                    direction_ = SELECTION_DIRECTION_FORWARD;
                    // From caret 4, a pointer at 7 selects 4..6 and one at 2 selects 2..3. The
                    // offset differs from the caret, so neither subtraction wraps.
                    main_->set(clampToData(caret), clampToData(offset - 1), true, true);
                } else {
                    direction_ = SELECTION_DIRECTION_BACKWARD;
                    main_->set(clampToData(caret - 1), offset, true, true);
                }
            }
        }
    } else if (insertMode_) {
        // The drag began at a boundary but the anchor is a byte, so it swaps to the other side of
        // that boundary when the pointer crosses. Begun at 4 and dragged forward, the anchor is 4;
        // back at 2 it becomes 3 and the range 2..3; forward again to 7 it returns to 4 and the
        // range is 4..6.
        if (offset <= main_->anchor()) {
            if (direction_ == SELECTION_DIRECTION_FORWARD && main_->anchor() > 0) {
                direction_ = SELECTION_DIRECTION_BACKWARD;
                main_->setAnchor(main_->anchor() - 1);
            }
            main_->setCaret(clampToData(offset), true, true);
        } else {
            if (direction_ == SELECTION_DIRECTION_BACKWARD) {
                direction_ = SELECTION_DIRECTION_FORWARD;
                main_->setAnchor(clampToData(main_->anchor() + 1));
            }
            main_->setCaret(clampToData(offset - 1), true, true);
        }
        // Back on the boundary where the drag began, nothing lies between, so the selection is
        // dropped; main_ is then null and report() does nothing.
        if (offset == caretPosition_)
            setCaretPosition(offset);
    } else if (range.length > 1) {
        extendToRange(range);
    } else {
        main_->setCaret(clampToData(offset), true, true);
    }
    report();
    observer_->positionChanged(offset);
    return true;
}

bool SelectionManager::moveLeft()
{
    direction_ = SELECTION_DIRECTION_NONE;
    if (dataLength_ == 0)
        return false;
    if (main_ != nullptr) {
        const BYTEARRAYPOS s = main_->start();
        if (s == 0 && main_->end() == 0)
            return false;
        // A one-byte selection is the caret itself and steps back, 5 to 4; a longer one collapses
        // onto its start. The start cannot be 0 with length 1, as that case returned above.
        if (!insertMode_ && main_->length() == 1)
            return setCaretPosition(s - 1);
        return setCaretPosition(s);
    }
    if (caretPosition_ > 0)
        return setCaretPosition(caretPosition_ - 1);
    return false;
}

bool SelectionManager::moveRight(uint64_t step)
{
    direction_ = SELECTION_DIRECTION_NONE;
    if (dataLength_ == 0)
        return false;
    if (main_ != nullptr) {
        const BYTEARRAYPOS e = main_->end();
        if (main_->start() == e && e == lastByte())
            return false;
        // Outside insert mode 5..8 collapses onto 8. In insert mode it becomes boundary 9, behind
        // the last selected byte. The step applies only when there is no selection.
        if (!insertMode_ && main_->length() >= 2)
            return setCaretPosition(e);
        return setCaretPosition(e + 1);
    }
    // Stops at the maximum instead of wrapping to a small position; setCaretPosition then limits
    // it to the data.
    const BYTEARRAYPOS target = step > UINT64_MAX - caretPosition_ ? UINT64_MAX : caretPosition_ + step;
    return setCaretPosition(target);
}

bool SelectionManager::moveDown()
{
    direction_ = SELECTION_DIRECTION_NONE;
    if (dataLength_ == 0)
        return false;
    const uint64_t b = bytesPerLine();
    BYTEARRAYPOS target;
    // The line comes from the end and the column from the start. With 16 bytes a line, 18..37
    // gives (2 + 1) * 16 + 2 = 50. bytesPerLine() must not be 0.
    if (main_ != nullptr && !insertMode_)
        target = (main_->end() / b + 1) * b + main_->start() % b;
    else
        target = (caretPosition_ / b + 1) * b + caretPosition_ % b;
    target = std::min<BYTEARRAYPOS>(target, insertMode_ ? dataLength_ : lastByte());
    if (main_ != nullptr && main_->start() == target && main_->end() == target)
        return false;
    return setCaretPosition(target);
}

bool SelectionManager::moveUp()
{
    direction_ = SELECTION_DIRECTION_NONE;
    if (dataLength_ == 0)
        return false;
    const uint64_t b = bytesPerLine();
    if (main_ != nullptr) {
        const BYTEARRAYPOS s = main_->start();
        // On the first line the caret stays put rather than jumping to 0.
        if (s < b)
            return false;
        return setCaretPosition(s - b);
    }
    if (caretPosition_ >= b)
        return setCaretPosition(caretPosition_ - b);
    return false;
}

bool SelectionManager::extendLeft()
{
    if (dataLength_ == 0)
        return false;
    if (main_ == nullptr) {
        if (insertMode_) {
            // No byte lies before the first boundary.
            if (caretPosition_ == 0)
                return false;
            // ensureSelection selects the byte at the caret, so stepping back first makes it take
            // the byte before the boundary: caret 5 selects byte 4. That already is the extension,
            // hence the early return.
            caretPosition_ -= 1;
        }
        ensureSelection();
        if (insertMode_ || main_ == nullptr)
            return main_ != nullptr;
    }
    // Extending left grows a backward selection at its start and shrinks a forward one at its end:
    // 4..6 becomes 3..6 or 4..5.
    if (direction_ == SELECTION_DIRECTION_NONE || direction_ == SELECTION_DIRECTION_BACKWARD) {
        if (main_->start() > 0)
            main_->setStart(main_->start() - 1);
    } else if (main_->end() > 0) {
        main_->setEnd(main_->end() - 1);
    }
    // A single byte has no direction, so the next extension may grow either way.
    if (main_->start() == main_->end())
        direction_ = SELECTION_DIRECTION_NONE;
    else if (direction_ == SELECTION_DIRECTION_NONE)
        direction_ = SELECTION_DIRECTION_BACKWARD;
    report();
    return true;
}

bool SelectionManager::extendRight()
{
    if (dataLength_ == 0)
        return false;
    if (main_ == nullptr) {
        // No byte lies behind the last boundary.
        if (insertMode_ && caretPosition_ >= dataLength_)
            return false;
        ensureSelection();
        if (insertMode_ || main_ == nullptr)
            return main_ != nullptr;
    }
    // The mirror of extendLeft: a backward 4..6 shrinks to 5..6, otherwise the end moves out.
    if (direction_ == SELECTION_DIRECTION_BACKWARD)
        main_->setStart(main_->start() + 1);
    else
        main_->setEnd(main_->end() + 1);
    if (main_->start() == main_->end()) {
        direction_ = SELECTION_DIRECTION_NONE;
        // In insert mode a selection down to one byte gives way to a bare caret before that byte,
        // so a backward 5..6 ends as caret 6. The start is saved before emptyList destroys the
        // selection.
        if (insertMode_) {
            caretPosition_ = main_->start();
            emptyList();
            observer_->positionChanged(caretPosition_);
            return true;
        }
    } else if (direction_ == SELECTION_DIRECTION_NONE) {
        direction_ = SELECTION_DIRECTION_FORWARD;
    }
    report();
    return true;
}

bool SelectionManager::extendDown()
{
    return extendLine(true);
}

bool SelectionManager::extendUp()
{
    return extendLine(false);
}

// One line down or up. Growing that way, the leading end (the one lying that way) steps a line; otherwise
// the trailing end does, but a selection one line and one byte long collapses onto its leading end and one
// shorter than a line turns round it. Up mirrors down, anchor and caret trading places.
bool SelectionManager::extendLine(bool down)
{
    if (!prepareExtend())
        return false;
    const uint32_t growing = down ? SELECTION_DIRECTION_FORWARD : SELECTION_DIRECTION_BACKWARD;
    if (direction_ == SELECTION_DIRECTION_NONE)
        direction_ = growing;
    const uint64_t b = bytesPerLine();
    const uint64_t length = main_->length();
    const BYTEARRAYPOS trailing = down ? main_->start() : main_->end();
    const BYTEARRAYPOS leading = down ? main_->end() : main_->start();
    // A step past the data stops at its edge: up from position 9 with 16 bytes a line gives 0.
    auto step = [&](BYTEARRAYPOS position) {
        return down ? clampToData(position + b) : (position >= b ? position - b : 0);
    };
    // Arguments are named for moving down. Growing up from 40..45 by a line of 16 sets anchor 24
    // and caret 45, so the lower end is still the anchor.
    auto put = [&](BYTEARRAYPOS anchor, BYTEARRAYPOS caret) {
        if (down)
            main_->set(anchor, caret, true, true);
        else
            main_->set(caret, anchor, true, true);
    };
    if (direction_ == growing) {
        put(trailing, step(leading));
    } else if (length == b + 1) {
        // With 16 bytes a line, a backward 20..36 moved down has its start land on 36, leaving
        // that one byte.
        main_->set(leading, leading, true, true);
        direction_ = SELECTION_DIRECTION_NONE;
    } else if (length < b) {
        // A backward 20..25 moved down turns round byte 25: its start steps to 36, giving a
        // forward 25..36.
        put(leading, step(trailing));
        direction_ = growing;
    } else {
        // A longer selection just loses a line: a backward 20..50 moved down becomes 36..50.
        put(step(trailing), leading);
    }
    report();
    return true;
}

bool SelectionManager::prepareExtend()
{
    if (dataLength_ == 0)
        return false;
    ensureSelection();
    return main_ != nullptr;
}

// Needs a prior successful prepareExtend, as main_ is used unchecked. The position is reported
// even if the edge is already in place, but the result is then false.
bool SelectionManager::moveEdge(bool start, bool moves, BYTEARRAYPOS target)
{
    if (moves) {
        if (start)
            main_->setStart(target);
        else
            main_->setEnd(target);
    }
    report();
    return moves;
}

bool SelectionManager::extendToStart()
{
    if (!prepareExtend())
        return false;
    // Set even if the start is already 0, so that a following extendRight shrinks from the start.
    direction_ = SELECTION_DIRECTION_BACKWARD;
    return moveEdge(true, main_->start() > 0, 0);
}

bool SelectionManager::extendToEnd()
{
    if (!prepareExtend())
        return false;
    direction_ = SELECTION_DIRECTION_FORWARD;
    return moveEdge(false, main_->end() < lastByte(), lastByte());
}

bool SelectionManager::extendToLineStart()
{
    if (!prepareExtend())
        return false;
    const BYTEARRAYPOS s = main_->start();
    const uint64_t b = bytesPerLine();
    // With 16 bytes a line, start 37 goes to 37 - 5 = 32. direction_ is left alone, as it is in
    // extendToLineEnd.
    return moveEdge(true, s % b > 0, s - s % b);
}

bool SelectionManager::extendToLineEnd()
{
    if (!prepareExtend())
        return false;
    const BYTEARRAYPOS e = main_->end();
    const uint64_t b = bytesPerLine();
    // End 37 goes to 37 + (15 - 5) = 47, or to the last byte if the final line is shorter; an end
    // already there makes the call return false.
    const BYTEARRAYPOS target = clampToData(e + (b - 1 - e % b));
    return moveEdge(false, target != e, target);
}

bool SelectionManager::selectAll()
{
    direction_ = SELECTION_DIRECTION_NONE;
    if (dataLength_ == 0)
        return false;
    if (selections_.empty())
        ensureSelection();
    else
        keepFirstSelection();
    // Dropping other selections above does not count as a change: if the first already covers all
    // the data, the answer is false.
    if (main_ == nullptr || (main_->start() == 0 && main_->end() == lastByte()))
        return false;
    main_->set(0, lastByte(), true, true);
    report();
    return true;
}
