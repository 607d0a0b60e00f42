/* Counts a PDF's pages with MuPDF: the rasteriser's output is checked against it. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The number of pages, or -1 with the reason in message when the file cannot be read as a PDF. */
int vellumate_pdf_page_count(const char* path, char* message, size_t size);

#ifdef __cplusplus
}
#endif
