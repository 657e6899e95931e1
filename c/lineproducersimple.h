// Private to the engine: not installed, not for host programs.
// The hex view's line producer: line n shows the bytes [n x bytes per line, (n + 1) x bytes per line) of the
// array, the last line cut at its end. Thread rules as for every LineProducer (c/lineproducer.h): one thread,
// since the variant reads the producer's settings and view without a lock.
#ifndef PLENWOOD_LINEPRODUCERSIMPLE_H
#define PLENWOOD_LINEPRODUCERSIMPLE_H

#include "c/lineproducer.h"

extern const LineProducerOperations LineProducerSimpleOperations;

// A simple producer over an array with a factory (NULL: the default one); released with LineProducerDestroy.
// Producing a line at 0 bytes per line gives RC_INVALID_CONTEXT.
RC LineProducerSimpleCreate(LineProducer** producer, ByteArray* array, StringFactory* factory);

#endif
