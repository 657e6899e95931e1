// Random operations over two grammars, checked against a plain model: the operation language shared by the
// grammar model test and its fuzz target. A Chooser supplies every decision (a seeded generator in the test,
// the input bytes in the fuzzer); each step runs one operation, predicts its result code and its effect on
// the element lists, parents, enclosing structures and references, and then checks the whole model:
//
// - every live structure's element list is the model's, each element found by its name at its own index
//   and no name twice; no element is reachable by a name in a structure whose list does not hold it;
// - parent and enclosing links are the model's and end (no cycle); every getter answers;
// - counts that can be read (referrers, floating structures) are the model's; ids are unique per grammar;
// - every before-notification (grammar, structure and element callbacks) has its after, except around a
//   veto or a refused operation, which sends nothing; afters of a structure only while its grammar's
//   callbacks are on; nothing reaches a grammar's callbacks while the test has them suspended;
// - user data is released exactly when the model says the record was emptied.
//
// Inheritance: derived and copied elements and structures, take-over of a parent's elements, parent changes
// with re-derive and the grammar's own node operations make records inside the engine. The model adopts
// them from the lists it reads back and checks what must hold: a parent change with re-derive removes the
// elements equal to the old parent's at their place, keeps the others in order, and with a new parent
// brings in every element name of it (without one, nothing answers otherwise than before); a take-over by
// name brings in the parent's elements before that name, into an empty structure exactly those; a derived
// element answers what its parent answers; taking the parent's properties over changes no answer; a record
// compares equal to itself, and to a fresh copy, where the comparison rules say so.
//
// Kinds: elements of all nine kinds are made with and without their defaults and changed from any kind into
// any other (the element that stands for a structure keeps its kind; a listed element may not come to answer
// a name another element of its list bears); every kind's setters are called on elements of every kind
// (another kind refuses before anything is announced) and read back, and the getters of the kinds an element
// is not of answer as for no element. Elements of two kinds never compare equal.
//
// Scripts of every type are added to the grammars (a type without a list is refused), held by custom and
// script elements, shared with the grammar when a custom element is listed, and changed while their grammar
// lives (which then hears of it, and so do the grammars it passes its changes on to) and after it went. The
// grammars' attributes announce a real change only. Forwarders pass each grammar's changes on to the other or
// to itself, in loops: every grammar hears a change as often as the forwarders lead to it without coming
// back. Callbacks that add and remove callbacks, themselves among them, while a change is announced are
// called as the model's own walk of the list foresees: each pair present at the start at most once, none
// added since.
//
// Callbacks veto (return non-zero) at a random before-call now and then; an operation vetoed at its first
// before-call must change nothing, one vetoed later is taken as it stands and the model reads it back.
// finish() drops every reference in random order and counts the records freed through the engine's free
// hook: each structure, element and grammar once.
#ifndef PLENWOOD_TESTS_GRAMMAR_MODEL_OPS_H
#define PLENWOOD_TESTS_GRAMMAR_MODEL_OPS_H

#include "tests/c/model_chooser.h"

#include <stddef.h>

#include <memory>
#include <string>

namespace grammar_model {

using Chooser = ModelChooser;

class ModelImpl;

// Two grammars and the model of them, driven by a chooser that outlives the model.
class Model {
public:
    explicit Model(Chooser& choose);
    ~Model();

    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // The first problem found, or empty.
    const std::string& problem() const;
    // How many of the last operations a report lists.
    void keepHistory(size_t length);
    // One operation and the checks after it; the first problem sticks.
    std::string step();
    // Drops every reference the test holds, in random order, checking as it goes; then every record must
    // have been freed once.
    std::string finish();

private:
    std::unique_ptr<ModelImpl> impl_;
};

} // namespace grammar_model

#endif
