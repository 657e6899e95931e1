/*
 * Wraps a caller's data pointer and operations table in a counted record, and passes the data to
 * the table's destroy operation when the last reference goes.
 */
#include "c/resultmodifier.h"

#include "c/error.h"
#include "c/record.h"

ENGINE_SOURCE("c/resultmodifier");

struct _ResultModifier {
    RecordHeader header;
    void* data;
    const RESULTMODIFIER_OPERATIONS* operations;
};

RC ResultModifierCreate(ResultModifier** modifier, void* data, const RESULTMODIFIER_OPERATIONS* operations)
{
    RC_REQUIRE(modifier != nullptr);
    ResultModifier* created = RecordCreate<ResultModifier>();
    // On this return the data was not taken over: destroy is not called and the caller still owns
    // it.
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    created->data = data;
    created->operations = operations;
    *modifier = created;
    return RC_SUCCESS;
}

RC ResultModifierCreateReference(ResultModifier** out, ResultModifier* modifier)
{
    RC_REQUIRE(out != nullptr && modifier != nullptr);
    RecordRetain(modifier);
    *out = modifier;
    return RC_SUCCESS;
}

RC ResultModifierRelease(ResultModifier* modifier)
{
    RC_REQUIRE(modifier != nullptr);
    RC_TRY(RecordRelease(modifier, [modifier]() -> RC {
        if (modifier->operations != nullptr && modifier->operations->destroy != nullptr) {
            // A failure leaves the lambda before RecordFree, with data and table intact, and
            // RecordRelease sets the count back to 1.
            RC_TRY(modifier->operations->destroy(modifier->data));
            modifier->data = nullptr;
        }
        RecordFree(modifier);
        return RC_SUCCESS;
    }));
    return RC_SUCCESS;
}
