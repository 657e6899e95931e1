// Engine-side operations of the Lua binding, compiled into the generated wrapper next to SWIG's runtime.
%header %{
#include <mutex>
#include <string>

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

// SWIG's runtime takes any userdata for one of its objects and reads its fields: a file handle or a light
// userdata handed to a wrapper would be read as an object (a light userdata even as any pointer). Only
// userdata that the binding made pass: of an object's size, with a type of this module.
static bool isBindingObject(lua_State* L, int index)
{
    if (lua_type(L, index) != LUA_TUSERDATA || lua_rawlen(L, index) != sizeof(swig_lua_userdata))
        return false;
    const swig_lua_userdata* object = static_cast<const swig_lua_userdata*>(lua_touserdata(L, index));
    for (size_t i = 0; i < swig_module.size; ++i) {
        if (swig_module.types[i] == object->type)
            return true;
    }
    return false;
}

static int convertBindingPointer(lua_State* L, int index, void** pointer, swig_type_info* type, int flags)
{
    if (!lua_isnil(L, index) && !isBindingObject(L, index))
        return SWIG_ERROR;
    return SWIG_Lua_ConvertPtr(L, index, pointer, type, flags);
}

static const char* bindingTypeName(lua_State* L, int index)
{
    if (isBindingObject(L, index))
        return SWIG_TypePrettyName(static_cast<const swig_lua_userdata*>(lua_touserdata(L, index))->type);
    if (lua_isuserdata(L, index))
        return "userdata (unknown type)";
    return lua_typename(L, lua_type(L, index));
}

// The wrappers below use these in place of SWIG's.
#undef SWIG_ConvertPtr
#define SWIG_ConvertPtr(L, idx, ptr, type, flags) convertBindingPointer(L, idx, ptr, type, flags)
#undef SWIG_fail_arg
#define SWIG_fail_arg(func_name, argnum, type)                                                               \
    {                                                                                                        \
        SWIG_Lua_pushferrstring(L, "Error in %s (arg %d), expected '%s' got '%s'", func_name, argnum, type,   \
                                bindingTypeName(L, argnum));                                                 \
        goto fail;                                                                                           \
    }

// A type's name in messages, among the names SWIG joins with '|': the one the declarations use, not the
// struct behind it ("Grammar *" rather than "struct Grammar *", "HSTRUCTURE" rather than its handle struct).
static std::string bindingExpectedName(const swig_type_info* type)
{
    if (type == nullptr || type->str == nullptr)
        return "void*";
    const std::string names = type->str;
    std::string chosen;
    for (size_t start = 0; start <= names.size();) {
        size_t end = names.find('|', start);
        if (end == std::string::npos)
            end = names.size();
        const std::string name = names.substr(start, end - start);
        if (chosen.empty() || (chosen.compare(0, 7, "struct ") == 0 && name.compare(0, 7, "struct ") != 0))
            chosen = name;
        start = end + 1;
    }
    return chosen;
}

#undef SWIG_fail_ptr
#define SWIG_fail_ptr(func_name, argnum, type) SWIG_fail_arg(func_name, argnum, bindingExpectedName(type).c_str())

// The globals swig_type and swig_equals, reading only the binding's own objects.
static int bindingType(lua_State* L)
{
    lua_pushstring(L, bindingTypeName(L, 1));
    return 1;
}

static int bindingEquals(lua_State* L)
{
    if (!isBindingObject(L, 1) || !isBindingObject(L, 2))
        return 0;
    const swig_lua_userdata* first = static_cast<const swig_lua_userdata*>(lua_touserdata(L, 1));
    const swig_lua_userdata* second = static_cast<const swig_lua_userdata*>(lua_touserdata(L, 2));
    lua_pushboolean(L, first->ptr == second->ptr);
    return 1;
}

// What getmetatable shows scripts of an object: the class's type name, not its metamethods. Called by hand,
// __gc would destroy an owned record that its object still holds, and every one of them reads any userdata
// as an object. SWIG and Lua themselves reach the real metatable through the C interface.
static void hideClassMetatables(lua_State* L)
{
    for (size_t i = 0; i < swig_module.size; ++i) {
        const swig_lua_class* cls = static_cast<const swig_lua_class*>(swig_module.types[i]->clientdata);
        if (cls == nullptr)
            continue;
        SWIG_Lua_get_class_metatable(L, cls->fqname);
        if (lua_istable(L, -1)) {
            lua_pushliteral(L, "__metatable");
            lua_createtable(L, 0, 1);
            lua_pushliteral(L, ".type");
            lua_pushliteral(L, ".type");
            lua_rawget(L, -5);
            lua_rawset(L, -3);
            lua_rawset(L, -3);
        }
        lua_pop(L, 1);
    }
}

// The module table and the class tables keep their metatables (namespace lookups, constructors) to
// themselves: called by hand with other values, those functions read them as namespaces.
static void hideNamespaceMetatable(lua_State* L, int index)
{
    if (lua_getmetatable(L, index)) {
        lua_pushliteral(L, "__metatable");
        lua_pushboolean(L, 0);
        lua_rawset(L, -3);
        lua_pop(L, 1);
    }
}

RC LuaOpenScriptModule(lua_State* state)
{
    // SWIG fills its process-wide type table at the first state that opens the module; a Lua error unwinds
    // through the guard.
    static std::mutex firstOpen;
    std::lock_guard<std::mutex> lock(firstOpen);
    luaL_requiref(state, "tarnwick", luaopen_tarnwick, 1);
    const int module = lua_gettop(state);
    hideNamespaceMetatable(state, module);
    lua_pushnil(state);
    while (lua_next(state, module) != 0) {
        if (lua_istable(state, -1))
            hideNamespaceMetatable(state, -1);
        lua_pop(state, 1);
    }
    lua_pop(state, 1);
    lua_register(state, "swig_type", bindingType);
    lua_register(state, "swig_equals", bindingEquals);
    hideClassMetatables(state);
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

// Registry key of the objects already made for records: one table per type, its values weak, keyed by the
// record's address. A mapping hands the same byte view, results and elements to hook after hook; a
// non-owned object carries nothing but the address and the type, so one object serves them all, and
// making one (a userdata to allocate, and to finalise later) costs more than the call it is made for.
static char kObjectCacheKey;

static void pushObject(lua_State* state, swig_type_info* type, void* record)
{
    if (record == nullptr) {
        lua_pushnil(state);
        return;
    }
    lua_rawgetp(state, LUA_REGISTRYINDEX, &kObjectCacheKey);
    if (lua_isnil(state, -1)) {
        lua_pop(state, 1);
        lua_newtable(state);
        lua_pushvalue(state, -1);
        lua_rawsetp(state, LUA_REGISTRYINDEX, &kObjectCacheKey);
    }
    lua_rawgetp(state, -1, type);
    if (lua_isnil(state, -1)) {
        lua_pop(state, 1);
        lua_newtable(state);
        lua_createtable(state, 0, 1);
        lua_pushliteral(state, "v");
        lua_setfield(state, -2, "__mode");
        lua_setmetatable(state, -2);
        lua_pushvalue(state, -1);
        lua_rawsetp(state, -3, type);
    }
    lua_rawgetp(state, -1, record);
    if (lua_isnil(state, -1)) {
        lua_pop(state, 1);
        // The object holds its own reference on a reference-counted record, released when it is collected;
        // a record that cannot be held is not handed out.
        const bool held = apiRetain(type, record);
        if (!held && apiCounted(type)) {
            lua_pop(state, 2);
            lua_pushnil(state);
            return;
        }
        SWIG_NewPointerObj(state, record, type, held ? 1 : 0);
        lua_pushvalue(state, -1);
        lua_rawsetp(state, -3, record);
    }
    lua_replace(state, -3); // the object where the table of tables was
    lua_pop(state, 1);
}

// A record a wrapper hands out: a constructor's new one in an object that owns it, any other through the
// table of objects.
static void apiPushRecord(lua_State* state, void* record, swig_type_info* type, int owner)
{
    if (owner != 0)
        SWIG_NewPointerObj(state, record, type, 1);
    else
        pushObject(state, type, record);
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
    pushObject(state, static_cast<swig_type_info*>(const_cast<void*>(type)), record);
    if (name != nullptr)
        lua_setglobal(state, text);
    return RC_SUCCESS;
}
%}
