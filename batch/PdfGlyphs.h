/* Walks the glyphs a PDF draws with MuPDF: what each stands for and which glyph of its font it is.
 */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called once for each glyph drawn (filled, stroked or used as a clip; invisible text is left
   out). ucs is the character it stands for (from the PDF's text layer), -1 for the further
   glyphs of one character; gid is the glyph in its font, -1 for the further characters of one
   glyph; notdef is 1 when the glyph is its font's empty-box glyph (glyph 0 of a font that has
   glyphs). It must not throw. */
typedef void (*vellumate_glyph_fn)(void* user, int ucs, int gid, int notdef);

/* Returns 0, or -1 with the reason in message when the file cannot be read as a PDF. */
int vellumate_pdf_each_glyph(const char* path, vellumate_glyph_fn each, void* user, char* message,
                             size_t size);

#ifdef __cplusplus
}
#endif
