/*
 * Runs scripts that decide how long an element is, and manages the script and length such an
 * element keeps. Mapping turns the element's length into a bit range, finds the script on the
 * element or up its parents, runs it through a script runner, and converts what it returns into a
 * length in bits. During a mapper run the runners are cached on the mapper and shared by later
 * calls, so StructureElementCustomEndRun has to follow the last mapping of that run. Outside a run
 * each call creates and destroys its own runner. Whether a script can fill is cached in the kind
 * data beside the script, keyed by its modification time and revision, and setting another script
 * resets it.
 */
#include "c/elementcustom.h"

#include "c/element.h"
#include "c/error.h"
#include "c/holders.h"
#include "c/log.h"
#include "c/mapperimpl.h"
#include "c/scriptrunner.h"
#include "c/scripts.h"
#include "c/trace.h"
#include "c/value.h"

ENGINE_SOURCE("c/elementcustom");

// The entries are positional, so their order must match ElementKindDescriptor. The sixth, where
// ElementKindGrammarRef has its convert function, is empty for this kind.
const ElementKindDescriptor ElementKindCustom = {
    ELEMENT_CUSTOM,
    nullptr,
    StructureElementCustomDestroy,
    StructureElementCustomCopy,
    StructureElementCustomCompare,
    nullptr,
    StructureElementCustomIsEditable,
    StructureElementCustomMap,
};


RC StructureElementCustomDestroy(ElementKindData* data)
{
    RC_REQUIRE(data != nullptr);
    RC_TRY_RELEASE(ScriptDestroy, data->custom.script);
    RC_TRY(LengthDataRelease(&data->custom.length));
    return RC_SUCCESS;
}

RC StructureElementCustomCopy(ElementKindData* target, const ElementKindData* source)
{
    RC_REQUIRE(target != nullptr && source != nullptr);
    Script* copy = nullptr;
    if (source->custom.script != nullptr)
        RC_TRY(ScriptCreateCopy(&copy, source->custom.script));
    // The guard owns the new script until the length is copied too. If that fails, the target
    // still has its old script and the copy is dropped.
    ScopedRef<Script, ScriptDestroy> held(copy);
    // The length goes with the script: without it a copy would hand its script everything that remains.
    RC_TRY(LengthDataCopy(&target->custom.length, &source->custom.length, nullptr));
    RC_RELEASE(ScriptDestroy, target->custom.script);
    target->custom.script = held.release();
    return RC_SUCCESS;
}

// Looks at the scripts the two data blocks hold themselves: elementB is ignored, so a script that
// b's element would inherit plays no part. Because a missing script in a matches whatever b holds,
// swapping a and b can change the answer.
int StructureElementCustomCompare(const ElementKindData* a, const ElementKindData* b,
                                  StructureElement* elementB)
{
    (void)elementB;
    if (a->custom.script == nullptr)
        return 0;
    return ScriptCompare(a->custom.script, b->custom.script);
}

RC StructureElementCustomQueryScript(StructureElement* element, Script** script)
{
    RC_REQUIRE(script != nullptr);
    // The predicate skips custom elements without a script, so the search goes on to a parent
    // instead of stopping at the first custom element.
    StructureElement* own = StructureElementKindFind(
        element, ELEMENT_CUSTOM, [](const ElementKindData& data) { return data.custom.script != nullptr; });
    *script = own != nullptr ? StructureElementQueryKindData(own)->custom.script : nullptr;
    return RC_SUCCESS;
}

RC StructureElementCustomSetScript(StructureElement* element, Script* script)
{
    CustomKindData* custom = nullptr;
    RC_TRY(StructureElementKindBlockToChange(element, ELEMENT_CUSTOM, &ElementKindData::custom, &custom));
    if (custom->script == script)
        return RC_SUCCESS;
    Script* taken = nullptr;
    if (script != nullptr)
        RC_TRY(ScriptCreateReference(&taken, script));
    // The reference is taken before the change begins. Should the change fail before the swap, the
    // guard drops it and the element keeps its old script.
    ScopedRef<Script, ScriptDestroy> held(taken);
    RC_TRY(StructureElementChangeKindData(element, ELEMENT_CHANGE_SCRIPT, [&] {
        Script* old = custom->script;
        custom->script = held.release();
        // What the old script could do says nothing of the new one.
        custom->canFill = false;
        // With both at 0, a new script whose time is above 0 or whose revision is not 0 is asked
        // again by StructureElementCustomIsEditable.
        custom->scriptTime = 0;
        custom->scriptRevision = 0;
        // Released last, once the element already points to the new script.
        RC_RELEASE(ScriptDestroy, old);
    }));
    return RC_SUCCESS;
}

RC StructureElementCustomIsEditable(ElementKindData* data, LogSrc* log, bool* editable)
{
    RC_REQUIRE(data != nullptr && editable != nullptr);
    // Only the script in this data block counts. An element that inherits its script from a parent
    // is reported as not editable.
    CustomKindData& custom = data->custom;
    if (custom.script == nullptr) {
        *editable = false;
        return RC_SUCCESS;
    }
    // Both are read before the script runs, so a revision made during the run differs from the
    // kept one and leads to a new question next time.
    int64_t time = 0;
    uint64_t revision = 0;
    RC_TRY(ScriptQueryModificationTime(custom.script, &time));
    RC_TRY(ScriptQueryRevision(custom.script, &revision));
    // Asking runs the script, so the answer is kept until the script changes.
    if (time > custom.scriptTime || revision != custom.scriptRevision) {
        // With time 100 and revision 4 kept, time 90 and revision 4 reuse the answer, while
        // revision 3 or 5 asks again. The three fields are written only after the query succeeded,
        // so a failure leaves the old answer and its keys together.
        ScriptRunner* runner = nullptr;
        RC_TRY(ScriptRunnerCreate(&runner, custom.script, log, nullptr));
        RunnerHolder held(runner);
        bool canFill = false;
        RC_TRY(ScriptRunnerQueryCanFill(runner, &canFill));
        custom.canFill = canFill;
        custom.scriptTime = time;
        custom.scriptRevision = revision;
    }
    *editable = custom.canFill;
    return RC_SUCCESS;
}

// What a parse hook answered, in bits: its first value (bytes unless the bit hook answered) plus its second
// (bits); saturated, so a length beyond the data is reported as such. *answered is false when it returned
// nothing.
static RC hookLength(ScriptRunner* runner, bool bits, int64_t* length, bool* answered)
{
    // When nothing was answered, *length is left untouched and the caller has to choose one.
    ScriptValues* values = nullptr;
    RC_TRY(ScriptRunnerConvertResult(runner, &values));
    *answered = values != nullptr && values->count > 0;
    if (!*answered)
        return RC_SUCCESS;
    uint64_t first = 0;
    RC_TRY(ValueQueryNumberUnsigned(values->values[0], &first));
    const uint64_t limit = static_cast<uint64_t>(INT64_MAX);
    // For the byte hook, values 3 and 5 give 3 * 8 + 5 = 29 bits; for the bit hook they give 3 + 5
    // = 8. Comparing with limit / 8 before multiplying keeps the product from overflowing.
    uint64_t total = bits ? first : (first > limit / 8 ? limit : first * 8);
    if (values->count > 1) {
        uint64_t extra = 0;
        RC_TRY(ValueQueryNumberUnsigned(values->values[1], &extra));
        // In the bit case total may still be above the limit, so it is clamped inside the
        // subtraction, which would otherwise wrap around and let the sum overflow.
        total = extra > limit - (total > limit ? limit : total) ? limit : total + extra;
    }
    *length = static_cast<int64_t>(total > limit ? limit : total);
    return RC_SUCCESS;
}

// Runs the element's data-type script over the range in the mapping's engine of its language; the script
// sees the range as the current offset and remaining size.
static RC parseRange(MAPPING_RUNTIME_DATA* runtime, StructureElement* element, Script* script,
                     const uint64_t range[2], int64_t* length, bool* answered)
{
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_UNKNOWN;
    RC_TRY(ScriptQueryLanguage(script, &language));
    ScriptEngine* engine = nullptr;
    RC_TRY(StructureMapperQueryScriptEngine(runtime, language, &engine));
    if (engine == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "No script engine for language '%d'",
                     static_cast<int>(language));
        // This code is returned whichever language lacks an engine, not just for Lua.
        return RC_FAIL(RC_LUA_NOT_INITIALIZED);
    }
    LogSrc* log = nullptr;
    ByteView* view = nullptr;
    Results* results = nullptr;
    Structure* structure = nullptr;
    // Everything that can return early is fetched before the script state is entered, so no early
    // return has to undo it.
    RC_TRY(StructureMapperQueryCurrentLogSrc(runtime, &log));
    RC_TRY(StructureMapperQueryCurrentByteView(runtime, &view));
    RC_TRY(StructureMapperQueryCurrentResults(runtime, &results));
    RC_TRY(StructureElementQueryEnclosingStructure(element, &structure));

    MapperScriptState saved;
    // From here to StructureMapperLeaveScript failures are collected in rc rather than returned,
    // because leaving early would keep the runtime in this element's script state.
    StructureMapperEnterScript(runtime, structure, element, range[0], static_cast<int64_t>(range[1]), &saved);
    RC rc = RC_SUCCESS;
    if (runtime->run != nullptr) {
        // Within a run the script starts once: its runner stays with the run and is terminated at its end.
        ScriptRunner* runner = nullptr;
        rc = ScriptRunnerCacheQuery(&runtime->runners, script, log,
                                    StructureMapperQueryStringFactory(runtime), engine, &runner);
        bool bits = false;
        if (rc == RC_SUCCESS)
            rc = ScriptRunnerParseRange(runner, element, range, view, results, &bits);
        if (rc == RC_SUCCESS)
            rc = hookLength(runner, bits, length, answered);
    } else {
        ScriptRunner* runner = nullptr;
        rc = ScriptRunnerCreateWithEngine(&runner, script, log, StructureMapperQueryStringFactory(runtime),
                                          engine);
        RunnerHolder held(runner);
        bool bits = false;
        if (rc == RC_SUCCESS)
            rc = ScriptRunnerParseRange(runner, element, range, view, results, &bits);
        if (rc == RC_SUCCESS)
            rc = hookLength(runner, bits, length, answered);
        // The runner's "terminate" still sees the element's range.
        if (runner != nullptr) {
            // Destroyed explicitly instead of by the holder, so that it happens before the script
            // state is left and its failure can be reported. An earlier failure in rc takes
            // precedence.
            const RC released = ScriptRunnerDestroy(held.release());
            if (rc == RC_SUCCESS)
                rc = released;
        }
    }
    StructureMapperLeaveScript(runtime, &saved);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementCustomEndRun(StructureMapper* mapper)
{
    RC_REQUIRE(mapper != nullptr);
    FirstFailure failures;
    // A "terminate" is a script call of the mapper's: the mapper's cancel stops it.
    while (mapper->runners != nullptr) {
        ScriptRunnerCache* cache = mapper->runners;
        // Detached before it is destroyed: if a terminating script causes new runners to be stored
        // on the mapper, the next pass of the loop finds and ends them as well.
        mapper->runners = nullptr;
        MapperScriptCall saved;
        StructureMapperEnterScriptCall(mapper, &saved);
        // A failure is noted without stopping the loop, so the remaining runners are still let go.
        failures.keep(ScriptRunnerCacheDestroy(cache));
        StructureMapperLeaveScriptCall(&saved);
    }
    return failures.result();
}

RC StructureElementCustomMap(MAPPING_RUNTIME_DATA* runtime, StructureElement* element, uint64_t position,
                             int64_t remaining, Value** value, int64_t* length, bool* exceeded, bool* result)
{
    bool disabled = false;
    int64_t bits = 0;
    LENGTH_UNIT unit = LENGTH_BYTE;
    RC_TRY(StructureElementMapOpening(runtime, element, value, length, exceeded, result, &disabled, &bits,
                                      &unit));
    bits = LengthDataToBitsSaturated(bits, unit);
    // A length below 1 ("remaining" too) stands for everything that remains.
    if (bits < 0)
        bits = 0;

    int64_t mapped = bits;
    // With 80 bits remaining, a length of 88 is a shortfall: the script does not run, and 88 is
    // logged and returned with *exceeded set. No remaining data is a shortfall even for length 0.
    bool shortfall = remaining <= 0 || bits > remaining;
    if (!shortfall) {
        // A length below 1 hands the script everything that remains.
        const uint64_t range[2] = {position, static_cast<uint64_t>(bits < 1 ? remaining : bits)};
        Script* script = nullptr;
        RC_TRY(StructureElementCustomQueryScript(element, &script));
        if (script == nullptr) {
            // A missing script is an error in the log, not in the return code: the caller gets
            // success with length 0 and *exceeded set.
            RC_TRY(StructureMapperLog(runtime, LOG_MESSAGE_HIGHLIGHT, static_cast<int64_t>(position), "CST",
                                      1, SEVERITY_ERROR, "Script of element '%s' of structure '%s' not set",
                                      StructureElementMessageName(element),
                                      StructureMapperStructureNameOf(runtime, element)));
            *value = nullptr;
            *length = 0;
            *exceeded = true;
            if (result != nullptr)
                *result = !disabled;
            return RC_SUCCESS;
        }
        bool answered = false;
        // The answer replaces the element's own length and may be larger. With a length of 40 bits
        // and 80 remaining, an answer of 64 is accepted, while 96 is reported as exceeded.
        RC_TRY(parseRange(runtime, element, script, range, &mapped, &answered));
        if (!answered)
            mapped = static_cast<int64_t>(range[1]);
        // The hook's answer is checked as the element's own length is: it cannot reach past the data.
        shortfall = mapped > remaining;
    }
    if (shortfall)
        RC_TRY(StructureMapperLogLengthExceeds(runtime, element, static_cast<int64_t>(position), "CST",
                                               mapped, remaining));
    *value = nullptr;
    *length = mapped;
    *exceeded = shortfall;
    // A disabled element still runs its script and takes up its length; being disabled only turns
    // *result off.
    if (result != nullptr)
        *result = !disabled;
    return RC_SUCCESS;
}
