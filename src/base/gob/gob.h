// base/gob/gob.h: the gob stream codec (Go's encoding/gob wire format, as Go 1.19 writes it).
// See codec.h for declaring records, encoder.h and decoder.h for the two directions.
#pragma once

#include "base/gob/codec.h"
#include "base/gob/decoder.h"
#include "base/gob/encoder.h"
#include "base/gob/value.h"
