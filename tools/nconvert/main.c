/* nconvert: renders every page of a PDF into one multi-page 300-dpi TIFF.
 *
 *   nconvert -xall -dpi 300 -multi -out tiff -o OUT IN
 *
 * Exactly that command line is accepted. OUT must not exist yet; it appears complete or not at
 * all. Exit status 0 on success, 1 on a failed conversion, 2 on a wrong command line. */
#include <stdio.h>
#include <string.h>

#include "convert.h"

static const char* const kUsage = "usage: nconvert -xall -dpi 300 -multi -out tiff -o OUT IN";

int main(int argc, char** argv) {
    static const char* const fixed[] = {"-xall", "-dpi", "300", "-multi", "-out", "tiff", "-o"};
    const int nfixed = (int)(sizeof fixed / sizeof fixed[0]);
    int ok = argc == nfixed + 3;
    for (int i = 0; ok && i < nfixed; i++) ok = strcmp(argv[i + 1], fixed[i]) == 0;
    if (ok) ok = argv[nfixed + 1][0] != '\0' && argv[nfixed + 2][0] != '\0';
    if (!ok) {
        fprintf(stderr, "%s\n", kUsage);
        return 2;
    }
    const char* out = argv[nfixed + 1];
    const char* in = argv[nfixed + 2];

    nc_install_signal_cleanup();
    char message[1024];
    const nc_options options = nc_default_options();
    if (nc_convert(in, out, &options, message, sizeof message) != 0) {
        fprintf(stderr, "nconvert: %s\n", message);
        return 1;
    }
    return 0;
}
