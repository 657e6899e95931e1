// Placeholder until the Lua engine lands: every operation refuses.
#include "c/twscriptimpl.h"

RC LuaEngineCreate(ScriptEngine* engine)
{
    return RC_NOT_IMPLEMENTED;
}

void LuaEngineDestroy(ScriptEngine* engine) {}

RC LuaEngineLoad(ScriptEngine* engine, Script* script)
{
    return RC_NOT_IMPLEMENTED;
}

RC LuaEngineExecute(ScriptEngine* engine)
{
    return RC_NOT_IMPLEMENTED;
}

RC LuaEngineCall(ScriptEngine* engine, const TarnString* name, const ScriptArgumentList* arguments)
{
    return RC_NOT_IMPLEMENTED;
}

RC LuaEngineHasMethod(ScriptEngine* engine, const TarnString* name, bool* has)
{
    return RC_NOT_IMPLEMENTED;
}

RC LuaEngineRemoveGlobal(ScriptEngine* engine, const TarnString* name)
{
    return RC_NOT_IMPLEMENTED;
}

RC LuaEngineConvertResult(ScriptEngine* engine)
{
    return RC_NOT_IMPLEMENTED;
}

RC LuaEngineSetGlobalLongLong(ScriptEngine* engine, const TarnString* name, int64_t value)
{
    return RC_NOT_IMPLEMENTED;
}

RC LuaEngineSetObject(ScriptEngine* engine, const TarnString* name, void* record,
                      const ScriptClassEntry* entry)
{
    return RC_NOT_IMPLEMENTED;
}
