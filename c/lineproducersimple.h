// The hex view's line producer: line n shows the bytes [n x bytes per line, (n + 1) x bytes per line) of the
// array, the last line cut at its end.
#ifndef PLENWOOD_LINEPRODUCERSIMPLE_H
#define PLENWOOD_LINEPRODUCERSIMPLE_H

#include "c/lineproducer.h"

extern const LineProducerOperations LineProducerSimpleOperations;

// A simple producer over an array with a factory (NULL: the default one); released with LineProducerDestroy.
RC LineProducerSimpleCreate(LineProducer** producer, ByteArray* array, StringFactory* factory);

#endif
