// Public header, installed for host programs (include/plenwood/c).
// The structure mapper: one mapping run of a grammar over a byte array. It owns the byte view the bytes are
// read through, the script engines the grammar's scripts run in (made at first use), a scratch value for
// expression results, and the running state that the mapping steps and scripts share.
//
// Positions and lengths inside are bits; operations without Bits in their name take and give bytes.
//
// Threads: a mapper is used by one thread at a time, scripts included; only StructureMapperCancel may be
// called from any thread.
#ifndef PLENWOOD_STRUCTUREMAPPER_H
#define PLENWOOD_STRUCTUREMAPPER_H

#include "c/rc.h"
#include "c/scripts.h"
#include "c/types.h"
#include "c/value.h"

#include <stdint.h>

typedef struct _StructureMapper StructureMapper;
typedef struct _BYTEARRAY ByteArray;
typedef struct _ByteView ByteView;
typedef struct _Expression Expression;
typedef struct _GioStream GioStream;
typedef struct _Grammar Grammar;
typedef struct _LogSrc LogSrc;
typedef struct _Result Result;
typedef struct _Results Results;
typedef struct _ScriptEngine ScriptEngine;
typedef struct _Structure Structure;
typedef struct _StructureElement StructureElement;
typedef struct _TarnString TarnString;

// Chooses the kind of the mapper's engines: environment + 1 for 0 to 3, else 0. Scripts pass 1, grammar
// references 3.
typedef uint32_t STRUCTURE_MAPPER_ENVIRONMENT;

// Progress of a mapping in percent; a non-zero code ends the step with it, *cancel = true stops the run.
typedef RC (*FNPROGRESS)(void* context, StructureMapper* mapper, const char* text, double progress,
                         bool* cancel);

enum {
    STRUCTURE_MAPPER_MAX_LEVEL = 50,     // structure steps nest at most this deep, references included
    STRUCTURE_MAPPER_TRACE_LINES = 1000, // trace lines a whole run writes before it only counts them
    // The default memory budget is physical memory divided by this: the results' count leaves out heap
    // overhead, the file's pages and the host's own memory, and a host may run two mappings at once.
    STRUCTURE_MAPPER_MEMORY_SHARE = 4,
    STRUCTURE_MAPPER_MEMORY_CHECK_EVERY = 1024, // results added between two looks at the memory budget
};

// Engines are made when first asked for, so creation needs no script module.
RC StructureMapperCreate(StructureMapper** mapper, STRUCTURE_MAPPER_ENVIRONMENT environment, Grammar* grammar,
                         ByteArray* byteArray, LogSrc* log);
// Releases everything the mapper holds; always 0 for a mapper.
RC StructureMapperDestroy(StructureMapper* mapper);
// Any thread: whether the mapper was made and not yet destroyed (a freed mapper's address may have been
// taken by a new one, which is then the one answered for).
bool StructureMapperIsLive(const StructureMapper* mapper);

// Maps the whole byte array from the grammar's start structure into `results` (NULL: a container of its own
// for the run). `failed` is set when the start structure did not match; `zero` is always false.
RC StructureMapperProcessFile(StructureMapper* mapper, Results* results, bool* failed, bool* zero);
// The whole-file run over a byte range {start, length} in bytes.
RC StructureMapperMapStructures(StructureMapper* mapper, Results* results, const uint64_t range[2],
                                int64_t* mappedBits, bool* failed, bool* zero);
// Maps one structure at the current offset (from a script inside a mapping) and moves the offset past it.
RC StructureMapperProcessStructure(StructureMapper* mapper, Structure* structure, int64_t* length, bool* zero,
                                   bool* stop, bool* zero2);
// Maps one structure at {position, length} in bytes; the current offset stays.
RC StructureMapperProcessStructureAtPosition(StructureMapper* mapper, Structure* structure,
                                             const uint64_t range[2], int64_t* length, bool* zero, bool* stop,
                                             bool* zero2);
// Maps one element at the current offset with a size in bytes (bits) and moves the offset past it.
RC StructureMapperProcessElementWithSize(StructureMapper* mapper, StructureElement* element, int64_t size,
                                         int64_t* length, bool* notMatched);
RC StructureMapperProcessElementWithSizeBits(StructureMapper* mapper, StructureElement* element,
                                             int64_t sizeBits, int64_t* lengthBits, bool* notMatched);
// Maps the whole file and writes the result tree as indented text onto the stream (left open).
RC StructureMapperDumpFile(StructureMapper* mapper, GioStream* stream);

// Any thread: the running mapping (and every later one on this mapper) stops at its next test.
RC StructureMapperCancel(StructureMapper* mapper);
RC StructureMapperSetTopLevel(StructureMapper* mapper, bool topLevel);
// The bytes the results of one run may take (ResultsQueryMemoryUsage, counted from the run's start) before
// the run stops, logged, keeping what it has. 0 restores the default, a share of physical memory; more
// than the machine's physical memory is taken as all of it.
RC StructureMapperSetMemoryBudget(StructureMapper* mapper, uint64_t bytes);
// The budget the next run keeps, in bytes.
RC StructureMapperQueryMemoryBudget(StructureMapper* mapper, uint64_t* bytes);
RC StructureMapperSetProgressCallback(StructureMapper* mapper, FNPROGRESS callback, void* context);
// RC_OUT_OF_RANGE, logged, unless the offset lies within the data.
RC StructureMapperSetCurrentOffset(StructureMapper* mapper, int64_t offset);
RC StructureMapperSetDynamicEndianness(StructureMapper* mapper, ENDIAN_TYPE endianness);

RC StructureMapperQueryCurrentOffset(StructureMapper* mapper, int64_t* offset);
RC StructureMapperQueryCurrentRemainingSize(StructureMapper* mapper, int64_t* size);
// Borrowed, as the mapper holds them.
RC StructureMapperQueryCurrentByteArray(StructureMapper* mapper, ByteArray** byteArray);
RC StructureMapperQueryCurrentByteView(StructureMapper* mapper, ByteView** byteView);
RC StructureMapperQueryCurrentGrammar(StructureMapper* mapper, Grammar** grammar);
RC StructureMapperQueryCurrentLogSrc(StructureMapper* mapper, LogSrc** log);
RC StructureMapperQueryCurrentResults(StructureMapper* mapper, Results** results);
RC StructureMapperQueryCurrentStructure(StructureMapper* mapper, Structure** structure);
RC StructureMapperQueryCurrentStructureElement(StructureMapper* mapper, StructureElement** element);
// The dynamic byte order when set, else the current structure's default.
RC StructureMapperQueryDynamicEndianness(StructureMapper* mapper, ENDIAN_TYPE* endianness);
RC StructureMapperQueryEndianness(StructureMapper* mapper, ENDIAN_TYPE* endianness);
// The engine of a language (1 Lua, 3 Python, 4 binary template), made at first use; none and 0 for others.
RC StructureMapperQueryScriptEngine(StructureMapper* mapper, SCRIPT_LANGUAGE language, ScriptEngine** engine);

// Evaluates a grammar expression with the mapper's variable lookup; the result is left in the scratch value
// (StructureMapperQueryScratchValue, c/mapperimpl.h). `names` and `data` are the variable context: NULL for
// lookups among the results only.
RC StructureMapperEvaluateExpression(Expression* expression, void* names, void* data, StructureMapper* mapper,
                                     VALUE_TYPE type);

// The value of the latest element result whose element has that name; found false when none.
RC StructureMapperFindResultByName(Results* results, const TarnString* name, Value* value, bool* found);
// The value of the latest element or mask result of that UTF-8 name.
RC StructureMapperFindValueByName(Results* results, const char* name, Value* value, bool* found);

#endif
