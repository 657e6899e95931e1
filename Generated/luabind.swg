// Engine-side operations of the Lua binding, compiled into the generated wrapper next to SWIG's runtime.
%header %{
#include <mutex>

extern "C" int luaopen_tarnwick(lua_State* state);

// The classes the engines hand to scripts. A structure element is an element: scripts only know the one
// class with the methods.
static const struct {
    const char* name;
    swig_type_info** type;
} kLuaClasses[] = {
    {"ByteArray", &SWIGTYPE_p_ByteArray},
    {"ByteView", &SWIGTYPE_p_ByteView},
    {"GrammarManager", &SWIGTYPE_p_GrammarManager},
    {"Grammar", &SWIGTYPE_p_Grammar},
    {"LogSrc", &SWIGTYPE_p_LogSrc},
    {"Mask", &SWIGTYPE_p_Mask},
    {"Results", &SWIGTYPE_p_Results},
    {"Result", &SWIGTYPE_p_Result},
    {"Structure", &SWIGTYPE_p_Structure},
    {"Tarnwick", &SWIGTYPE_p_Tarnwick},
    {"Element", &SWIGTYPE_p_Element},
    {"StructureElement", &SWIGTYPE_p_Element},
    {"StructureMapper", &SWIGTYPE_p_StructureMapper},
    {"Value", &SWIGTYPE_p_Value},
};

RC LuaOpenScriptModule(lua_State* state)
{
    // SWIG fills its process-wide type table at the first state that opens the module; a Lua error unwinds
    // through the guard.
    static std::mutex firstOpen;
    std::lock_guard<std::mutex> lock(firstOpen);
    luaL_requiref(state, "tarnwick", luaopen_tarnwick, 1);
    lua_pop(state, 1);
    return RC_SUCCESS;
}

RC LuaQuerySwigType(const char* className, const void** type)
{
    if (className == nullptr || type == nullptr)
        return RC_INVALID_PARAMETER;
    *type = nullptr;
    for (const auto& entry : kLuaClasses) {
        if (strcmp(entry.name, className) == 0) {
            *type = *entry.type;
            break;
        }
    }
    return RC_SUCCESS;
}

RC LuaPushObject(lua_State* state, const void* type, const TarnString* name, void* record)
{
    if (state == nullptr || type == nullptr)
        return RC_INVALID_PARAMETER;
    const char* text = nullptr;
    if (name != nullptr) {
        const RC rc = StringQueryUTF8String(name, &text);
        if (rc != RC_SUCCESS)
            return rc;
    }
    SWIG_NewPointerObj(state, record, static_cast<swig_type_info*>(const_cast<void*>(type)), 0);
    if (name != nullptr)
        lua_setglobal(state, text);
    return RC_SUCCESS;
}
%}
