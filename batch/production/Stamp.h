/* Production numbers stamped into a PDF's pages, and the placeholder page of a document that
 * could not be imaged. Plain C on MuPDF's PDF interface (its errors unwind by longjmp, which
 * must not cross C++ frames); the result is a PDF in memory that the rasteriser renders like any
 * other, so the stamp is part of the page's pixels before they are made bilevel and compressed. */
#ifndef VELLUMATE_PRODUCTION_STAMP_H
#define VELLUMATE_PRODUCTION_STAMP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { VM_STAMP_LEFT, VM_STAMP_CENTRE, VM_STAMP_RIGHT } vm_stamp_position;

typedef struct {
    vm_stamp_position position;
    double points;    /* the text's size */
    const char* font; /* a PDF standard font: "Helvetica", "Times-Roman", "Courier"... */
} vm_stamp_style;

/* The white band each page gains below it for a stamp of `points`, in points. */
double vm_stamp_band(double points);

/* Reads the PDF at `path` (or `data`/`size` when path is NULL) and writes into *out (malloc'd,
 * *out_size bytes) the same PDF with every page `band` points taller at its foot, white there,
 * and numbers[i] (ASCII) written in that band of page i. The page count must be `count`.
 * Returns 0, or -1 with the reason in message. */
int vm_stamp_pdf(const char* path, const unsigned char* data, size_t size,
                 const char* const* numbers, int count, const vm_stamp_style* style,
                 unsigned char** out, size_t* out_size, char* message, size_t message_size);

/* A one-page PDF (US letter) with `text` (Latin-1) wrapped over the page, into *out (malloc'd).
 * Returns 0, or -1 with the reason in message. */
int vm_placeholder_pdf(const char* text, unsigned char** out, size_t* out_size, char* message,
                       size_t message_size);

/* Writes the RGB TIFF page at `tiff` as a JPEG at `jpeg` (its resolution kept). Returns 0, or -1
 * with the reason in message. */
int vm_tiff_to_jpeg(const char* tiff, const char* jpeg, char* message, size_t message_size);

#ifdef __cplusplus
}
#endif

#endif
