// Placeholder until the Python engine lands: every operation refuses.
#include "c/twscriptimpl.h"

void PythonModuleSetUp(HSCRIPTENGINE_MODULE module) {}

RC PythonEngineCreate(ScriptEngine* engine)
{
    return RC_NOT_IMPLEMENTED;
}

RC PythonEngineDestroy(ScriptEngine* engine)
{
    return RC_NOT_IMPLEMENTED;
}

RC PythonEngineLoad(ScriptEngine* engine, Script* script)
{
    return RC_NOT_IMPLEMENTED;
}

RC PythonEngineExecute(ScriptEngine* engine)
{
    return RC_NOT_IMPLEMENTED;
}

RC PythonEngineCall(ScriptEngine* engine, void* target, const TarnString* name,
                    const ScriptArgumentList* arguments)
{
    return RC_NOT_IMPLEMENTED;
}

RC PythonEngineHasMethod(ScriptEngine* engine, const TarnString* name, bool* has)
{
    return RC_NOT_IMPLEMENTED;
}

RC PythonEngineDeleteMethod(ScriptEngine* engine, const TarnString* name)
{
    return RC_NOT_IMPLEMENTED;
}

RC PythonEngineConvertResult(ScriptEngine* engine)
{
    return RC_NOT_IMPLEMENTED;
}

RC PythonEngineSetGlobalLongLong(ScriptEngine* engine, void* target, const TarnString* name, int64_t value)
{
    return RC_NOT_IMPLEMENTED;
}

RC PythonEngineSetObject(ScriptEngine* engine, const TarnString* name, void* record,
                         const ScriptClassEntry* entry)
{
    return RC_NOT_IMPLEMENTED;
}

RC PythonEngineCompile(ScriptEngine* engine, Script* script)
{
    return RC_NOT_IMPLEMENTED;
}

RC PythonEngineAcquire(ScriptEngine* engine)
{
    return RC_NOT_IMPLEMENTED;
}

RC PythonEngineRelease(ScriptEngine* engine)
{
    return RC_NOT_IMPLEMENTED;
}

RC PythonEngineWriteDebug(const char* text)
{
    return RC_NOT_IMPLEMENTED;
}

int32_t PythonQueryEnteredEngines(void)
{
    return 0;
}
