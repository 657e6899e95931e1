// Private to the engine: not installed, not for host programs.
// The scoped owners of the records functions hold most often, named once (see the clean-up rule in
// c/error.h): a reference taken into one is released at every exit unless handed on with release().
#ifndef PLENWOOD_HOLDERS_H
#define PLENWOOD_HOLDERS_H

#include "c/element.h"
#include "c/error.h"
#include "c/mask.h"
#include "c/scriptrunner.h"
#include "c/scripts.h"
#include "c/strutil.h"
#include "c/structure.h"
#include "c/twexpeval.h"
#include "c/value.h"

using StringHolder = ScopedRef<TarnString, StringDestroy>;
using ValueHolder = ScopedRef<Value, ValueDestroy>;
using ExpressionHolder = ScopedRef<Expression, ExpressionDestroy>;
using ElementHolder = ScopedRef<StructureElement, StructureElementDestroy>;
using StructureHolder = ScopedRef<Structure, StructureDestroyArrayItem>;
using ScriptHolder = ScopedRef<Script, ScriptDestroy>;
using MaskHolder = ScopedRef<Mask, MaskDestroy>;
using RunnerHolder = ScopedRef<ScriptRunner, ScriptRunnerDestroy>;

#endif
