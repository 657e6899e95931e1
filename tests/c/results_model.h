// Random operations over a results container, checked against a plain model: the operation language shared
// by the results model test and its fuzz target. A Chooser supplies every decision (a seeded generator in the
// test, the input bytes in the fuzzer); each step runs one operation (structure starts appended or at a
// position, with and without addSizeToEnclosing; ends with and without a gap; elements appended and at a
// position; masks; cuts to a listed result, to NULL and to the root; incremental and complete walks whose
// callback fails now and then), predicts its code and its effect, and then compares the whole container with
// the model:
//
// - the tree: parent, level, children in order, start, length with the trailing length, iteration;
// - the insertion list, read backwards with ResultsQueryPrev;
// - the position index: entry count, each entry's representative by index and the answers at positions at
//   entry starts, inside entries, in gaps and past the end;
// - live records (groups are not records), pooled records, and the records freed by each cut (release hooks);
// - walk order and the cursor: where the next incremental walk goes on after walks, cuts and exports (which
//   leave it alone).
//
// The model keeps its own tree of nodes, an insertion-ordered vector, an ordered map from start to the
// members that begin there, and the open-structure stack; lengths follow the rules: an element adds its
// length (and the gap before an explicit start) to the open structure and on up while the result just changed
// has addSizeToEnclosing; an end's gap becomes its structure's trailing length and goes up from the
// structure's parent when the structure has the flag; a cut takes back what each removed result added.
#ifndef PLENWOOD_TESTS_RESULTS_MODEL_H
#define PLENWOOD_TESTS_RESULTS_MODEL_H

#include "c/results.h"
#include "c/testing.h"

#include "model_chooser.h"

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace results_model {

using Chooser = ModelChooser;

// What the adds refer to; an empty list gives NULL.
struct Objects {
    std::vector<Structure*> structures;
    std::vector<StructureElement*> elements;
    std::vector<Mask*> masks;
    std::vector<Value*> values;
    std::vector<TarnString*> names;
};

// How far a run reached, so that a test can tell that the interesting paths were taken.
struct Reached {
    uint64_t steps = 0;
    uint64_t groups = 0;            // entries that became groups
    uint64_t incrementalHanded = 0; // results handed out by walks without `all`
    uint64_t stoppedAtOpen = 0;     // incremental walks that stopped before the open top-level structure
    uint64_t cursorMovedByCut = 0;  // cuts that took the result the cursor stood on
    uint64_t rootCuts = 0;          // cuts that took the root
    uint64_t refused = 0;           // operations refused with 11, 12 or 16
    uint64_t gapsJoined = 0;        // elements at a start beyond their structure's end
    uint64_t endsWithGap = 0;
    uint64_t maxResults = 0;
};

class Model {
public:
    static constexpr int64_t kMax = INT64_MAX;
    static constexpr uint32_t kPoolLimit = RESULTS_POOL_LIMIT;

    enum Shape { CHOSEN, FLAT, NESTED };

    // A flat run keeps most results at the top level, so that incremental walks start; a nested one opens
    // structures in structures.
    explicit Model(Chooser& chooser, Shape shape = CHOSEN, const Objects* objects = nullptr,
                   uint32_t maxResults = 400, uint32_t maxDepth = 12)
        : chooser_(chooser), objects_(objects), maxResults_(maxResults), maxDepth_(maxDepth)
    {
        flat_ = shape == FLAT || (shape == CHOSEN && chooser_.below(2) == 0);
        if (ResultsCreate(&results_) != RC_SUCCESS || results_ == nullptr) {
            fail("ResultsCreate failed");
            return;
        }
        Result* root = nullptr;
        ResultsQueryRootResult(results_, &root);
        if (root == nullptr) {
            fail("no root");
            return;
        }
        Node* node = addNode(RESULT_STRUCTURE_START_TYPE, nullptr, 0, 0);
        root_ = node;
        open_.push_back(node);
        bind(node, root);
        check();
    }

    ~Model()
    {
        if (results_ != nullptr)
            ResultsDestroy(results_);
    }

    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    Results* results() const { return results_; }
    // Whether cuts may take the root; a container without its root refuses most adds and every walk, so a
    // run lets them happen only towards its end.
    void allowRootCuts(bool allowed) { rootCutsAllowed_ = allowed; }
    // Probes positions at one in `share` entry starts of a larger container (1: every start).
    void probeOneIn(uint32_t share) { probeShare_ = share > 0 ? share : 1; }
    // Compares the list, the tree and the index after every `steps` steps only (and at the end); the counts
    // after every step.
    void checkAllEvery(uint32_t steps) { fullEvery_ = steps > 0 ? steps : 1; }
    const std::string& problem() const { return problem_; }
    const Reached& reached() const { return reached_; }
    // The last steps, oldest first, for a failure message.
    std::string history() const
    {
        std::string text;
        for (const std::string& line : history_)
            text += line + "\n";
        return text;
    }

    // The records in insertion order.
    std::vector<Result*> listed() const
    {
        std::vector<Result*> records;
        for (const auto& node : list_)
            records.push_back(node->real);
        return records;
    }

    // One operation and the checks after it; the problem found, empty when none.
    const std::string& step()
    {
        if (!problem_.empty())
            return problem_;
        reached_.steps++;
        const bool crowded = list_.size() >= maxResults_;
        uint32_t op = chooser_.below(100);
        if (crowded && op < 60)
            op = 80 + op % 12; // mostly cuts and ends once the container is full
        else if (flat_ && op >= 84 && pick(3) != 0)
            op = 30; // a flat run grows to the processing threshold
        if (op < 8)
            addStart(true);
        else if (op < 14)
            addStart(false);
        else if (op < 22)
            addEnd(false);
        else if (op < 28)
            addEnd(true);
        else if (op < 50)
            addElement(false);
        else if (op < 60)
            addElement(true);
        else if (op < 68)
            addMask();
        else if (op < 80)
            walk(false);
        else if (op < 84)
            walk(true);
        else if (op < 98)
            cutListed();
        else if (op < 99)
            pick(flat_ ? 16 : 2) != 0 ? cutListed() : cutToNull();
        else
            cutRoot();
        reached_.maxResults = std::max<uint64_t>(reached_.maxResults, list_.size());
        if (problem_.empty())
            check();
        return problem_;
    }

    // Checks the live records, destroys the container and checks that every record was freed.
    const std::string& finish()
    {
        if (!problem_.empty() || results_ == nullptr)
            return problem_;
        check(true);
        if (!problem_.empty())
            return problem_;
        const uint64_t remaining = list_.size();
        const RC rc = ResultsDestroy(results_);
        results_ = nullptr;
        expect(rc == RC_SUCCESS, "ResultsDestroy gave " + std::to_string(rc));
        expect(released_ == expectedReleased_ + remaining, "records freed " + std::to_string(released_) +
                                                               ", expected " +
                                                               std::to_string(expectedReleased_ + remaining));
        return problem_;
    }

private:
    struct Node {
        uint32_t type = 0;
        int64_t start = 0;
        int64_t length = 0;
        int64_t trailing = 0;
        int64_t lead = 0; // element at an explicit start: the gap before it, counted into the parents
        bool addSize = false;
        int32_t level = 0;
        int32_t iteration = 0;
        size_t place = 0; // in the list
        Node* parent = nullptr;
        std::vector<Node*> children;
        Result* real = nullptr;
        uint32_t id = 0;
    };

    struct Entry {
        std::vector<Node*> members; // in the order they joined
        bool group = false;         // a group stays one until its last member leaves
    };

    // ---- model helpers ----

    static int64_t saturatedEnd(const Node* node)
    {
        const __int128 end = static_cast<__int128>(node->start) + node->length;
        return end > kMax ? kMax : static_cast<int64_t>(end);
    }

    // Adds delta along the chain; nothing changes when a length would leave 0..INT64_MAX.
    static bool propagate(Node* first, int64_t delta)
    {
        for (Node* p = first; p != nullptr; p = p->addSize ? p->parent : nullptr) {
            const __int128 changed = static_cast<__int128>(p->length) + delta;
            if (changed < 0 || changed > kMax)
                return false;
        }
        for (Node* p = first; p != nullptr; p = p->addSize ? p->parent : nullptr)
            p->length += delta;
        return true;
    }

    void allocated()
    {
        if (pooled_ > 0)
            pooled_--;
    }

    void freed()
    {
        if (pooled_ < kPoolLimit)
            pooled_++;
    }

    Node* addNode(uint32_t type, Node* parent, int64_t start, int64_t length)
    {
        auto owned = std::make_unique<Node>();
        Node* node = owned.get();
        node->type = type;
        node->start = start;
        node->length = length;
        node->parent = parent;
        node->level = parent != nullptr ? parent->level + 1 : 0;
        node->place = list_.size();
        node->id = nextId_++;
        allocated();
        Entry& entry = index_[static_cast<uint64_t>(start)];
        if (!entry.members.empty() && !entry.group) {
            entry.group = true;
            reached_.groups++;
        }
        entry.members.push_back(node);
        if (parent != nullptr)
            parent->children.push_back(node);
        list_.push_back(std::move(owned));
        return node;
    }

    static RC countRelease(void* context)
    {
        (*static_cast<uint64_t*>(context))++;
        return RC_SUCCESS;
    }

    void bind(Node* node, Result* real)
    {
        node->real = real;
        if (real == nullptr) {
            fail("add gave no result");
            return;
        }
        expect(ResultSetReleaseHook(real, countRelease, &released_) == RC_SUCCESS, "release hook refused");
    }

    void removeTail()
    {
        Node* t = list_.back().get();
        auto found = index_.find(static_cast<uint64_t>(t->start));
        if (found == index_.end()) {
            fail("model: removed result not indexed");
            return;
        }
        std::vector<Node*>& members = found->second.members;
        members.erase(std::find(members.begin(), members.end(), t));
        if (members.empty())
            index_.erase(found);
        if (Node* parent = t->parent) {
            if (parent->children.empty() || parent->children.back() != t)
                fail("model: removed result is not its parent's last child");
            parent->children.pop_back();
            bool undone = true;
            if (t->type == RESULT_STRUCTURE_ELEMENT_TYPE)
                undone = propagate(parent, -(t->length + t->lead));
            if (t->type == RESULT_STRUCTURE_END_TYPE) {
                parent->trailing = 0;
                if (parent->addSize)
                    undone = propagate(parent->parent, -t->length);
            }
            if (!undone)
                fail("model: taking back a length failed");
        }
        if (cursor_ == t) {
            cursor_ = t->place > 0 ? list_[t->place - 1].get() : nullptr;
            cursorMoved_ = true;
        }
        if (t == root_)
            root_ = nullptr;
        freed();
        expectedReleased_++;
        list_.pop_back();
    }

    // ---- choices ----

    uint32_t pick(uint32_t bound) { return chooser_.below(bound); }

    // For sampling probes: not taken from the chooser, so that checks leave the input's decisions alone.
    uint32_t sample()
    {
        sample_ = sample_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(sample_ >> 33);
    }

    int32_t iteration() { return static_cast<int32_t>(pick(6) < 4 ? 0 : pick(3)); }

    // A position near what the container holds, now and then a hostile one.
    int64_t position(int64_t near)
    {
        const uint32_t kind = pick(50);
        if (kind == 0)
            return -1 - static_cast<int64_t>(pick(8));
        if (kind == 1)
            return kMax - static_cast<int64_t>(pick(64));
        if (kind == 2)
            return kMax / 2 + static_cast<int64_t>(pick(64));
        int64_t base = near;
        if (kind < 12 && !index_.empty()) {
            auto it = index_.begin();
            std::advance(it, pick(static_cast<uint32_t>(std::min<size_t>(index_.size(), 64))));
            base = static_cast<int64_t>(it->first);
        } else if (kind < 16) {
            base = 0;
        }
        const int64_t delta = static_cast<int64_t>(pick(96)) - 24;
        if (base > kMax - 128)
            return base - static_cast<int64_t>(pick(16));
        return std::max<int64_t>(0, base + delta);
    }

    int64_t length()
    {
        const uint32_t kind = pick(60);
        if (kind == 0)
            return -1 - static_cast<int64_t>(pick(8));
        if (kind == 1)
            return kMax - static_cast<int64_t>(pick(64));
        if (kind == 2)
            return kMax / 2 + static_cast<int64_t>(pick(64));
        if (kind < 10)
            return 0;
        return static_cast<int64_t>(pick(kind < 40 ? 9 : 80)) * (pick(2) == 0 ? 8 : 1);
    }

    template <typename T> T* object(const std::vector<T*>* list)
    {
        if (list == nullptr || list->empty())
            return nullptr;
        const uint32_t at = pick(static_cast<uint32_t>(list->size()) + 1);
        return at < list->size() ? (*list)[at] : nullptr;
    }

    // ---- operations ----

    void log(const std::string& line)
    {
        history_.push_back(std::to_string(reached_.steps) + ": " + line);
        if (history_.size() > (getenv("RESULTS_MODEL_HISTORY") != nullptr ? 100000u : 40u))
            history_.pop_front();
    }

    Node* openTop() const { return open_.empty() ? nullptr : open_.back(); }

    // The code and the result of an add against the model's prediction; binds the new node.
    bool expectAdd(const char* what, RC rc, RC expected, Node* node, Result* real, bool handsOut)
    {
        if (rc != expected) {
            fail(std::string(what) + " gave " + std::to_string(rc) + ", expected " +
                 std::to_string(expected));
            return false;
        }
        if (expected != RC_SUCCESS) {
            reached_.refused++;
            return false;
        }
        if (node == nullptr)
            return expect(real == nullptr, std::string(what) + " handed out a result where none was made");
        Result* last = nullptr;
        bool found = false;
        ResultsQueryPrev(results_, nullptr, &last, &found);
        if (!handsOut)
            real = last;
        if (real != last)
            return fail(std::string(what) + ": the result handed out is not the last");
        bind(node, real);
        return true;
    }

    void addStart(bool appended)
    {
        if (open_.size() > maxDepth_ || (flat_ && open_.size() > 2 && pick(2) == 0)) {
            addEnd(false);
            return;
        }
        Node* parent = openTop();
        const bool flag = appended ? true : pick(2) == 0;
        const int64_t requested = appended ? 0 : position(parent != nullptr ? saturatedEnd(parent) : 0);
        int64_t start = requested;
        const int32_t it = iteration();
        log("start " + std::to_string(start) + (flag ? " addSize" : "") + " iteration " + std::to_string(it));
        RC expected = RC_SUCCESS;
        Node* node = nullptr;
        if (start < 0) {
            expected = RC_INVALID_PARAMETER;
        } else {
            if (flag && start == 0 && parent != nullptr)
                start = saturatedEnd(parent);
            node = addNode(RESULT_STRUCTURE_START_TYPE, parent, start, 0);
            node->addSize = flag;
            node->iteration = it;
            open_.push_back(node);
        }
        Result* real = nullptr;
        const RC rc = ResultsAddStructureStart(results_, nullptr, object(structures()), requested, it,
                                               object(names()), flag, &real);
        expectAdd("ResultsAddStructureStart", rc, expected, node, real, true);
    }

    void addEnd(bool gap)
    {
        Node* open = openTop();
        // Ending the root leaves nothing open, which refuses elements until a cut opens it again.
        if (open != nullptr && open == root_ && pick(16) != 0) {
            addElement(pick(2) == 0);
            return;
        }
        int64_t end = 0;
        if (open != nullptr) {
            const int64_t contentEnd = saturatedEnd(open);
            if (gap)
                end = pick(4) == 0 ? position(contentEnd)
                                   : (contentEnd > kMax - 64 ? kMax : contentEnd + 1 + pick(63));
            else
                end = pick(2) == 0 ? 0 : std::max<int64_t>(0, contentEnd - pick(16));
        } else if (gap) {
            end = position(0);
        }
        log("end " + std::to_string(end));
        RC expected = RC_SUCCESS;
        Node* node = nullptr;
        if (end < 0) {
            expected = RC_INVALID_PARAMETER;
        } else if (open == nullptr) {
            expected = RC_WRONG_CONTEXT;
        } else {
            const int64_t contentEnd = saturatedEnd(open);
            if (end > contentEnd) {
                const int64_t added = end - contentEnd;
                if (open->addSize && open->parent != nullptr && !propagate(open->parent, added)) {
                    expected = RC_INVALID_PARAMETER;
                } else {
                    node = addNode(RESULT_STRUCTURE_END_TYPE, open, contentEnd, added);
                    open->trailing = added;
                    open_.pop_back();
                    reached_.endsWithGap++;
                }
            } else {
                open_.pop_back();
            }
        }
        Result* real = reinterpret_cast<Result*>(uintptr_t{1});
        const RC rc = ResultsAddStructureEnd(results_, nullptr, end, &real);
        if (rc == RC_SUCCESS && node == nullptr && real != nullptr) {
            fail("an end without a gap handed out a result");
            return;
        }
        expectAdd("ResultsAddStructureEnd", rc, expected, node, real, true);
    }

    void addElement(bool explicitStart)
    {
        Node* parent = openTop();
        if (flat_ && parent != nullptr && parent != root_ && pick(3) != 0) {
            addEnd(pick(2) == 0);
            return;
        }
        int64_t start = explicitStart ? position(parent != nullptr ? saturatedEnd(parent) : 0) : 0;
        const int64_t bits = length();
        const int32_t it = iteration();
        log(std::string("element") + (explicitStart ? " at " + std::to_string(start) : "") + " length " +
            std::to_string(bits) + " iteration " + std::to_string(it));
        RC expected = RC_SUCCESS;
        Node* node = nullptr;
        if (bits < 0 || start < 0) {
            expected = RC_INVALID_PARAMETER;
        } else if (parent == nullptr) {
            expected = RC_WRONG_CONTEXT;
        } else {
            const int64_t parentEnd = saturatedEnd(parent);
            if (!explicitStart)
                start = parentEnd;
            const int64_t lead = start > parentEnd ? start - parentEnd : 0;
            const __int128 added = static_cast<__int128>(bits) + lead;
            const __int128 end = static_cast<__int128>(start) + bits;
            if (added > kMax || end > kMax || !propagate(parent, static_cast<int64_t>(added))) {
                expected = RC_INVALID_PARAMETER;
            } else {
                node = addNode(RESULT_STRUCTURE_ELEMENT_TYPE, parent, start, bits);
                node->lead = lead;
                node->iteration = it;
                if (lead > 0)
                    reached_.gapsJoined++;
            }
        }
        Result* real = nullptr;
        StructureElement* element = object(elements());
        Value* value = object(values());
        const RC rc =
            explicitStart
                ? ResultsAddStructureElementAt(results_, nullptr, element, start, bits, it, value, &real)
                : ResultsAddStructureElement(results_, nullptr, element, bits, it, value, &real);
        expectAdd(explicitStart ? "ResultsAddStructureElementAt" : "ResultsAddStructureElement", rc, expected,
                  node, real, true);
    }

    void addMask()
    {
        log("mask");
        RC expected = RC_SUCCESS;
        Node* node = nullptr;
        Node* element = nullptr;
        for (size_t i = list_.size(); i-- > 0;)
            if (list_[i]->type != RESULT_MASK_TYPE) {
                element = list_[i].get();
                break;
            }
        if (open_.empty())
            expected = RC_WRONG_CONTEXT;
        else if (element == nullptr || element->type != RESULT_STRUCTURE_ELEMENT_TYPE)
            expected = RC_INVALID_CONTEXT;
        else
            node = addNode(RESULT_MASK_TYPE, element, element->start, element->length);
        const RC rc = ResultsAddMask(results_, nullptr, object(masks()), object(values()));
        expectAdd("ResultsAddMask", rc, expected, node, nullptr, false);
    }

    void cut(Node* target)
    {
        log("cut to " + (target != nullptr ? "#" + std::to_string(target->id) : std::string("NULL")));
        // The structures open when the target was added: its parents, outermost first; a mask's element
        // was never open.
        std::vector<Node*> reopened;
        for (Node* p = target != nullptr ? target->parent : root_; p != nullptr; p = p->parent)
            if (p->type == RESULT_STRUCTURE_START_TYPE)
                reopened.insert(reopened.begin(), p);
        Result* targetReal = target != nullptr ? target->real : nullptr; // the node goes with the cut
        const uint64_t before = released_;
        const uint64_t expectedBefore = expectedReleased_;
        cursorMoved_ = false;
        while (!list_.empty()) {
            Node* t = list_.back().get();
            if (t == root_ && target != root_)
                break;
            const bool reachedTarget = t == target;
            if (t == root_)
                reached_.rootCuts++;
            removeTail();
            if (reachedTarget)
                break;
        }
        if (cursorMoved_)
            reached_.cursorMovedByCut++;
        open_ = reopened;
        const RC rc = ResultsCut(results_, targetReal);
        expect(rc == RC_SUCCESS, "ResultsCut gave " + std::to_string(rc));
        expect(released_ - before == expectedReleased_ - expectedBefore,
               "the cut freed " + std::to_string(released_ - before) + " records, expected " +
                   std::to_string(expectedReleased_ - expectedBefore));
    }

    void cutListed()
    {
        if (list_.empty()) {
            cutToNull();
            return;
        }
        // Mostly near the tail, as the mapper cuts back a failed match.
        const size_t n = list_.size();
        const uint32_t back = pick(4) == 0 ? pick(12) : pick(4);
        const size_t at = pick(flat_ ? 64 : 10) == 0 ? pick(static_cast<uint32_t>(n))
                                                     : n - 1 - std::min<size_t>(n - 1, back);
        if (list_[at].get() == root_) {
            cutToNull();
            return;
        }
        cut(list_[at].get());
    }

    void cutToNull() { cut(nullptr); }

    void cutRoot()
    {
        if (root_ == nullptr || !rootCutsAllowed_ || pick(4) != 0) {
            cutListed();
            return;
        }
        cut(root_);
    }

    struct WalkLog {
        std::vector<Result*> handed;
        uint32_t failAt; // the call that fails (0: none); the end call counts too
        uint32_t calls = 0;
    };

    static RC walkCallback(Result* result, void* context)
    {
        auto* walk = static_cast<WalkLog*>(context);
        walk->handed.push_back(result);
        return ++walk->calls == walk->failAt ? RC_CANCELED : RC_SUCCESS;
    }

    void walk(bool all)
    {
        WalkLog actual;
        actual.failAt = pick(4) == 0 ? 1 + pick(40) : 0;
        log(std::string(all ? "complete" : "incremental") + " walk, failing at call " +
            std::to_string(actual.failAt));
        std::vector<Result*> handed;
        RC expected = RC_SUCCESS;
        uint32_t calls = 0;
        const auto call = [&](Node* node) {
            handed.push_back(node != nullptr ? node->real : nullptr);
            if (++calls == actual.failAt && expected == RC_SUCCESS)
                expected = RC_CANCELED;
            return calls == actual.failAt;
        };
        if (root_ == nullptr) {
            expected = RC_INVALID_PARAMETER;
        } else if (!root_->children.empty() &&
                   (all || root_->children.size() >= RESULTS_PROCESSING_THRESHOLD)) {
            Node* stop = !all && open_.size() > 1 ? open_[1] : nullptr;
            Node* next = cursor_ != nullptr ? following(cursor_) : list_.front().get();
            while (next != nullptr && next != stop) {
                cursor_ = next;
                if (call(next))
                    break;
                next = following(cursor_);
            }
            if (!all) {
                reached_.incrementalHanded += handed.size();
                if (next != nullptr && next == stop)
                    reached_.stoppedAtOpen++;
            } else {
                cursor_ = nullptr;
                call(nullptr);
            }
        }
        const RC rc = ResultsIterate(results_, walkCallback, &actual, all);
        expect(rc == expected,
               "ResultsIterate gave " + std::to_string(rc) + ", expected " + std::to_string(expected));
        if (actual.handed != handed)
            fail("ResultsIterate handed " + std::to_string(actual.handed.size()) + " results (" +
                 describe(actual.handed) + "), expected " + std::to_string(handed.size()) + " (" +
                 describe(handed) + ")");
    }

    Node* following(const Node* node) const
    {
        return node->place + 1 < list_.size() ? list_[node->place + 1].get() : nullptr;
    }

    std::string describe(const std::vector<Result*>& records) const
    {
        std::string text;
        for (size_t i = 0; i < records.size() && i < 12; i++) {
            const Node* node = nodeOf(records[i]);
            text += (i > 0 ? " " : "") + (records[i] == nullptr ? std::string("NULL")
                                          : node != nullptr     ? "#" + std::to_string(node->id)
                                                                : std::string("?"));
        }
        return records.size() > 12 ? text + " ..." : text;
    }

    const Node* nodeOf(const Result* real) const
    {
        for (const auto& node : list_)
            if (node->real == real)
                return node.get();
        return nullptr;
    }

    // ---- checks ----

    bool fail(const std::string& problem)
    {
        if (problem_.empty())
            problem_ = problem;
        return false;
    }

    bool expect(bool holds, const std::string& problem) { return holds || fail(problem); }

    static const Node* representative(const Entry& entry)
    {
        for (size_t i = entry.members.size(); i-- > 0;)
            if (entry.members[i]->type == RESULT_STRUCTURE_ELEMENT_TYPE)
                return entry.members[i];
        for (size_t i = entry.members.size(); i-- > 0;)
            if (entry.members[i]->type == RESULT_STRUCTURE_END_TYPE)
                return entry.members[i];
        return entry.members.back();
    }

    static bool covers(const Entry& entry, uint64_t position)
    {
        for (const Node* member : entry.members) {
            const __int128 end = static_cast<__int128>(member->start) + member->length + member->trailing;
            if (static_cast<__int128>(position) + 1 < end)
                return true;
        }
        return false;
    }

    void checkNode(const Node* node)
    {
        Result* real = node->real;
        uint32_t type = 0;
        int32_t level = -1;
        int64_t start = -1;
        int64_t bits = -1;
        int64_t bytesStart = -1;
        int64_t bytes = -1;
        int32_t children = -1;
        int32_t it = -1;
        bool single = false;
        ResultQueryType(real, &type);
        ResultQueryLevel(real, &level);
        ResultQueryStartBits(real, &start);
        ResultQueryLengthBits(real, &bits);
        ResultQueryStart(real, &bytesStart);
        ResultQueryLength(real, &bytes);
        ResultQueryChildCount(real, &children);
        ResultQueryIteration(real, &it, &single);
        const __int128 total = static_cast<__int128>(node->length) + node->trailing;
        const int64_t expectedBits = total > kMax ? kMax : static_cast<int64_t>(total);
        const Node* next = following(node);
        const bool expectedSingle =
            node->iteration <= 0 && !(next != nullptr && next->level == node->level && next->iteration != 0);
        const bool agrees = type == node->type && level == node->level && start == node->start &&
                            bits == expectedBits && bytesStart == node->start / 8 &&
                            bytes == expectedBits / 8 + (expectedBits % 8 != 0) && it == node->iteration &&
                            single == expectedSingle &&
                            children == static_cast<int32_t>(node->children.size());
        if (!agrees) {
            fail("#" + std::to_string(node->id) + " answered type " + std::to_string(type) + " level " +
                 std::to_string(level) + " start " + std::to_string(start) + " length " +
                 std::to_string(bits) + " bytes " + std::to_string(bytesStart) + "+" + std::to_string(bytes) +
                 " iteration " + std::to_string(it) + (single ? " single" : "") + " children " +
                 std::to_string(children) + "; expected type " + std::to_string(node->type) + " level " +
                 std::to_string(node->level) + " start " + std::to_string(node->start) + " length " +
                 std::to_string(expectedBits) + " iteration " + std::to_string(node->iteration) +
                 (expectedSingle ? " single" : "") + " children " + std::to_string(node->children.size()));
            return;
        }
        for (size_t i = 0; i < node->children.size(); i++) {
            Result* child = nullptr;
            ResultQueryChildByIndex(real, static_cast<int32_t>(i), &child);
            if (child != node->children[i]->real) {
                fail("#" + std::to_string(node->id) + " child " + std::to_string(i));
                return;
            }
        }
    }

    void checkAt(uint64_t position, const std::vector<uint64_t>& keys,
                 const std::vector<const Entry*>& entries)
    {
        Result* result = reinterpret_cast<Result*>(uintptr_t{1});
        uint32_t index = UINT32_MAX;
        bool covered = true;
        const RC rc = ResultsQueryResultAtPosition(results_, position, &result, &index, &covered);
        const size_t rank = std::lower_bound(keys.begin(), keys.end(), position) - keys.begin();
        Result* expectedResult = nullptr;
        uint32_t expectedIndex = 0;
        bool expectedCovered = false;
        if (rank < keys.size() && keys[rank] == position) {
            expectedResult = representative(*entries[rank])->real;
            expectedIndex = static_cast<uint32_t>(rank);
            expectedCovered = true;
        } else if (rank > 0) {
            expectedIndex = static_cast<uint32_t>(rank - 1);
            expectedCovered = covers(*entries[rank - 1], position);
            if (expectedCovered)
                expectedResult = representative(*entries[rank - 1])->real;
        }
        if (rc != RC_SUCCESS || result != expectedResult || index != expectedIndex ||
            covered != expectedCovered)
            fail("at bit " + std::to_string(position) + ": result " + describe({result}) + " index " +
                 std::to_string(index) + " covered " + std::to_string(covered) + ", expected " +
                 describe({expectedResult}) + " index " + std::to_string(expectedIndex) + " covered " +
                 std::to_string(expectedCovered));
    }

    // Counts after every step; the list, the tree and the index after every fullEvery_ steps or when full.
    void check(bool full = false)
    {
        uint32_t count = 0;
        uint32_t live = 0;
        uint32_t pooled = 0;
        Result* root = reinterpret_cast<Result*>(uintptr_t{1});
        ResultsQueryResultCount(results_, &count);
        ResultsQueryLiveCount(results_, &live);
        ResultsQueryPoolCount(results_, &pooled);
        ResultsQueryRootResult(results_, &root);
        const uint64_t records = list_.size();
        if (!expect(count == index_.size(),
                    "entry count " + std::to_string(count) + ", expected " + std::to_string(index_.size())) ||
            !expect(live == records,
                    "live records " + std::to_string(live) + ", expected " + std::to_string(records)) ||
            !expect(count <= live, "more entries than live records") ||
            !expect(pooled == pooled_,
                    "pooled records " + std::to_string(pooled) + ", expected " + std::to_string(pooled_)) ||
            !expect(root == (root_ != nullptr ? root_->real : nullptr), "root"))
            return;
        if (!full && (reached_.steps == 0 || reached_.steps % fullEvery_ != 0))
            return;
        // The list, backwards.
        Result* previous = nullptr;
        bool found = false;
        ResultsQueryPrev(results_, nullptr, &previous, &found);
        for (size_t i = list_.size(); i-- > 0;) {
            if (!found || previous != list_[i]->real) {
                fail("list place " + std::to_string(i));
                return;
            }
            ResultsQueryPrev(results_, previous, &previous, &found);
        }
        if (!expect(!found && previous == nullptr, "a result before the first"))
            return;
        for (const auto& node : list_) {
            checkNode(node.get());
            if (!problem_.empty())
                return;
        }
        // The index by rank and at positions.
        std::vector<uint64_t> keys;
        std::vector<const Entry*> entries;
        for (const auto& entry : index_) {
            keys.push_back(entry.first);
            entries.push_back(&entry.second);
        }
        for (uint32_t i = 0; i < keys.size(); i++) {
            Result* result = nullptr;
            const RC rc = ResultsQueryResultByIndex(results_, i, &result);
            if (rc != RC_SUCCESS || result != representative(*entries[i])->real) {
                fail("entry " + std::to_string(i) + " answered " + describe({result}) + ", expected " +
                     describe({representative(*entries[i])->real}));
                return;
            }
        }
        Result* beyond = nullptr;
        if (!expect(ResultsQueryResultByIndex(results_, count, &beyond) == RC_OUT_OF_RANGE,
                    "an index past the end"))
            return;
        std::vector<uint64_t> probes = {0, 1, 7, UINT64_MAX, static_cast<uint64_t>(kMax)};
        uint64_t furthest = 0;
        for (const auto& node : list_) {
            const __int128 end = static_cast<__int128>(node->start) + node->length + node->trailing;
            const uint64_t last = static_cast<uint64_t>(end);
            furthest = std::max(furthest, last);
            // Starts (of a share), inner and end bits of a sample, which keeps a step cheap.
            const bool small = list_.size() < 40;
            if (small || sample() % probeShare_ == 0)
                probes.push_back(static_cast<uint64_t>(node->start));
            if (small || sample() % (probeShare_ * 8) == 0)
                for (uint64_t p : {static_cast<uint64_t>(node->start) + 1, last - 2, last - 1, last, last + 1,
                                   static_cast<uint64_t>(node->start) - 1})
                    probes.push_back(p);
        }
        probes.push_back(furthest + 1);
        probes.push_back(furthest + 1000);
        for (uint64_t p : probes) {
            checkAt(p, keys, entries);
            if (!problem_.empty())
                return;
        }
    }

    const std::vector<Structure*>* structures() const { return objects_ ? &objects_->structures : nullptr; }
    const std::vector<StructureElement*>* elements() const
    {
        return objects_ ? &objects_->elements : nullptr;
    }
    const std::vector<Mask*>* masks() const { return objects_ ? &objects_->masks : nullptr; }
    const std::vector<Value*>* values() const { return objects_ ? &objects_->values : nullptr; }
    const std::vector<TarnString*>* names() const { return objects_ ? &objects_->names : nullptr; }

    Chooser& chooser_;
    const Objects* objects_;
    uint32_t maxResults_;
    uint32_t maxDepth_;
    bool flat_ = false;
    bool rootCutsAllowed_ = false;
    Results* results_ = nullptr;
    std::vector<std::unique_ptr<Node>> list_;
    std::map<uint64_t, Entry> index_;
    std::vector<Node*> open_;
    Node* root_ = nullptr;
    Node* cursor_ = nullptr;
    bool cursorMoved_ = false;
    uint64_t sample_ = 1;
    uint32_t probeShare_ = 1;
    uint32_t fullEvery_ = 1;
    uint32_t pooled_ = 0;
    uint64_t released_ = 0;         // records freed, counted by their release hooks
    uint64_t expectedReleased_ = 0; // records the model removed
    uint32_t nextId_ = 0;
    std::deque<std::string> history_;
    std::string problem_;
    Reached reached_;
};

} // namespace results_model

#endif
