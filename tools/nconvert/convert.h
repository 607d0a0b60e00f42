/* The rasteriser's interface under its older name; see rasteriser.h. */
#ifndef NCONVERT_CONVERT_H
#define NCONVERT_CONVERT_H

#include "rasteriser.h"

#endif
