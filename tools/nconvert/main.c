/* nconvert: renders every page of a PDF into one multi-page TIFF.
 *
 *   nconvert -xall [-dpi N] [-mode M] [-threshold P] [-dither] [-compress C] -multi -out tiff
 *            -o OUT IN
 *
 * The switches before "-o" come in any order, each at most once; anything else is refused with
 * the usage line. OUT must not exist yet; it appears complete or not at all. Exit status 0 on
 * success, 1 on a failed conversion, 2 on a wrong command line. The work is done by the
 * rasteriser library (rasteriser.h), which the batch converter uses too. */
#include "rasteriser.h"

int main(int argc, char** argv) { return nc_main(argc, argv); }
