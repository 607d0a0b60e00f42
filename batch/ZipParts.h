/* Reads parts of a zip package (DOCX, ODT) with MuPDF's zip reader. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calls wanted() for every part's name; for each part it accepts, calls got() with the part's
 * first `limit` bytes (truncated beyond them). Returns 0, or -1 when the file cannot be read as a
 * zip package. */
int vellumate_zip_parts(const char* path, size_t limit, int (*wanted)(const char* name, void* data),
                        void (*got)(const char* name, const unsigned char* bytes, size_t size,
                                    void* data),
                        void* data);

#ifdef __cplusplus
}
#endif
