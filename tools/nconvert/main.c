/* nconvert: renders every page of a PDF into one multi-page TIFF.
 *
 *   nconvert -xall [-dpi N] [-mode M] [-threshold P] [-dither] [-compress C] -multi -out tiff
 *            -o OUT IN
 *
 * The switches before "-o" come in any order, each at most once; anything else is refused with
 * the usage line. OUT must not exist yet; it appears complete or not at all. Exit status 0 on
 * success, 1 on a failed conversion, 2 on a wrong command line. */
#include <stdio.h>

#include "convert.h"

int main(int argc, char** argv) {
    nc_options options;
    const char* out = NULL;
    const char* in = NULL;
    if (nc_parse_command_line(argc, argv, &options, &out, &in) != 0) {
        fprintf(stderr, "%s\n", nc_usage);
        return 2;
    }
    nc_install_signal_cleanup();
    char message[1024];
    if (nc_convert(in, out, &options, message, sizeof message) != 0) {
        fprintf(stderr, "nconvert: %s\n", message);
        return 1;
    }
    return 0;
}
