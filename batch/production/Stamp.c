/*
 * Stamps page numbers into a PDF and makes placeholder pages, using MuPDF. vm_stamp_pdf opens a
 * PDF from a path or from memory and requires exactly one number per page. It adds one
 * standard-font object, then stamp_page grows each page downward by a band and draws a white strip
 * holding the page's number. vm_placeholder_pdf builds a single Letter-size page of word-wrapped
 * Helvetica text. Each call makes and drops its own context and silences MuPDF's messages.
 * Failures come back as -1 with text in `message`. On success `*out` is a malloc'd block that the
 * caller frees with free.
 */
#include "batch/production/Stamp.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Space beside a stamp, from the page's edge. */
#define VM_STAMP_MARGIN 36.0f

/* Discards MuPDF's messages; failures reach the caller through the message buffer instead. */
static void quiet(void* user, const char* message) {
    (void)user;
    (void)message;
}

/* The band is 2.4 times the text height: 10 points gives a 24-point band. */
double vm_stamp_band(double points) { return points * 2.4; }

/* Width in points of ASCII/Latin-1 text in a standard font. */
static float text_width(fz_context* ctx, fz_font* font, const char* text, float size) {
    /* Glyph advances are per unit of font size, so their sum times size gives the width in points. */
    float width = 0;
    for (const unsigned char* c = (const unsigned char*)text; *c; ++c) {
        width += fz_advance_glyph(ctx, font, fz_encode_character(ctx, font, *c), 0);
    }
    return width * size;
}

/* Appends a PDF string literal of Latin-1 text. */
static void append_string(fz_context* ctx, fz_buffer* buffer, const char* text) {
    /* Parentheses and backslashes are backslash-escaped, and bytes outside 32..126 become
       three-digit octal, so é (0xE9) is written as \351. */
    fz_append_byte(ctx, buffer, '(');
    for (const unsigned char* c = (const unsigned char*)text; *c; ++c) {
        if (*c == '(' || *c == ')' || *c == '\\') {
            fz_append_byte(ctx, buffer, '\\');
            fz_append_byte(ctx, buffer, *c);
        } else if (*c < 32 || *c > 126) {
            fz_append_printf(ctx, buffer, "\\%03o", *c);
        } else {
            fz_append_byte(ctx, buffer, *c);
        }
    }
    fz_append_byte(ctx, buffer, ')');
}

/* Returns an indirect reference to a Type1 font dictionary with WinAnsiEncoding, which the caller
   drops. If building it fails, the dictionary is dropped before the error is rethrown. */
static pdf_obj* standard_font(fz_context* ctx, pdf_document* doc, const char* name) {
    pdf_obj* font = pdf_new_dict(ctx, doc, 4);
    fz_try(ctx) {
        pdf_dict_put(ctx, font, PDF_NAME(Type), PDF_NAME(Font));
        pdf_dict_put(ctx, font, PDF_NAME(Subtype), PDF_NAME(Type1));
        pdf_dict_put_name(ctx, font, PDF_NAME(BaseFont), name);
        pdf_dict_put(ctx, font, PDF_NAME(Encoding), PDF_NAME(WinAnsiEncoding));
    }
    fz_catch(ctx) {
        pdf_drop_obj(ctx, font);
        fz_rethrow(ctx);
    }
    return pdf_add_object_drop(ctx, doc, font);
}

/* Writes the whole document into a memory buffer, then copies it into a malloc'd block the caller
   frees. An empty result still asks for one byte, so a NULL from malloc always means failure. */
static void save(fz_context* ctx, pdf_document* doc, unsigned char** out, size_t* out_size) {
    fz_buffer* buffer = fz_new_buffer(ctx, 65536);
    fz_output* output = NULL;
    fz_var(output);
    fz_try(ctx) {
        output = fz_new_output_with_buffer(ctx, buffer);
        pdf_write_options options = pdf_default_write_options;
        pdf_write_document(ctx, doc, output, &options);
        fz_close_output(ctx, output);
        unsigned char* bytes = NULL;
        const size_t size = fz_buffer_storage(ctx, buffer, &bytes);
        *out = malloc(size ? size : 1);
        if (!*out) fz_throw(ctx, FZ_ERROR_GENERIC, "out of memory");
        memcpy(*out, bytes, size);
        *out_size = size;
    }
    fz_always(ctx) {
        fz_drop_output(ctx, output);
        fz_drop_buffer(ctx, buffer);
    }
    fz_catch(ctx) fz_rethrow(ctx);
}

static void stamp_page(fz_context* ctx, pdf_document* doc, pdf_obj* page, pdf_obj* font_ref,
                       fz_font* font, const char* number, const vm_stamp_style* style) {
    const float band = (float)vm_stamp_band(style->points);
    const float size = (float)style->points;
    /* An inherited MediaBox is honoured. An empty or missing one falls back to 612x792 points (US
       Letter). */
    fz_rect box = pdf_to_rect(ctx, pdf_dict_get_inheritable(ctx, page, PDF_NAME(MediaBox)));
    if (fz_is_empty_rect(box)) box = fz_make_rect(0, 0, 612, 792);
    /* What the page shows is its crop box; the band goes below that. */
    pdf_obj* crop = pdf_dict_get_inheritable(ctx, page, PDF_NAME(CropBox));
    if (crop) box = fz_intersect_rect(box, pdf_to_rect(ctx, crop));
    /* Only the bottom edge moves. For example, box 0,0,612,792 at 10 points becomes 0,-24,612,792.
       Both boxes get the grown area and the other boxes are removed, so none of them still names
       the old area. */
    const fz_rect grown = fz_make_rect(box.x0, box.y0 - band, box.x1, box.y1);
    pdf_dict_put_rect(ctx, page, PDF_NAME(MediaBox), grown);
    pdf_dict_put_rect(ctx, page, PDF_NAME(CropBox), grown);
    pdf_dict_del(ctx, page, PDF_NAME(TrimBox));
    pdf_dict_del(ctx, page, PDF_NAME(BleedBox));
    pdf_dict_del(ctx, page, PDF_NAME(ArtBox));

    /* The page's own resources, made the page's own before the stamp's font joins them. */
    pdf_obj* resources = pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources));
    /* Inherited resources and their font dictionary are copied into the page. Adding VmStamp
       therefore changes no parent dictionary that other pages share. */
    pdf_obj* own = resources ? pdf_copy_dict(ctx, resources) : pdf_new_dict(ctx, doc, 1);
    pdf_dict_put_drop(ctx, page, PDF_NAME(Resources), own);
    pdf_obj* fonts = pdf_dict_get(ctx, own, PDF_NAME(Font));
    pdf_obj* own_fonts = fonts ? pdf_copy_dict(ctx, fonts) : pdf_new_dict(ctx, doc, 1);
    pdf_dict_put_drop(ctx, own, PDF_NAME(Font), own_fonts);
    pdf_dict_puts(ctx, own_fonts, "VmStamp", font_ref);

    /* A little space between the characters keeps OCR from running a number's zeros together. */
    const float spacing = 0.1f * size;
    /* The spacing is added between characters, so there are n-1 gaps. For example, "ABC000123" at
       10 points adds 8 gaps of 1 point. */
    const float width = text_width(ctx, font, number, size) + spacing * (float)(strlen(number) - 1);
    /* Right alignment is the default: 36 points in from the right edge. Left and centre replace
       it, and any position is then held at the box's left edge. */
    float x = box.x1 - VM_STAMP_MARGIN - width;
    if (style->position == VM_STAMP_LEFT) x = box.x0 + VM_STAMP_MARGIN;
    if (style->position == VM_STAMP_CENTRE) x = (box.x0 + box.x1 - width) / 2;
    if (x < box.x0) x = box.x0;
    /* Centres a 0.72 × size height in the band. For example, size 10, band 24 and y0 0 give -24 +
       (24 - 7.2) / 2 = -15.6. */
    const float baseline = box.y0 - band + (band - 0.72f * size) / 2;

    /* The page's own content is wrapped in q … Q, so its graphics-state changes cannot reach the
       stamp. After that the band is filled white and the number drawn in black. */
    fz_buffer* before = fz_new_buffer_from_copied_data(ctx, (const unsigned char*)"q\n", 2);
    fz_buffer* after = NULL;
    pdf_obj* contents = NULL;
    fz_var(after);
    fz_var(contents);
    fz_try(ctx) {
        after = fz_new_buffer(ctx, 256);
        fz_append_printf(ctx, after, "\nQ\nq 1 g %g %g %g %g re f Q\n", box.x0, box.y0 - band,
                         box.x1 - box.x0, band);
        fz_append_printf(ctx, after, "BT 0 g /VmStamp %g Tf %g Tc %g %g Td ", size, spacing, x,
                         baseline);
        append_string(ctx, after, number);
        fz_append_string(ctx, after, " Tj ET\n");
        /* The new Contents array is built in order: the "q" stream, the page's old stream or
           streams, then the stamp stream. */
        contents = pdf_new_array(ctx, doc, 3);
        pdf_array_push_drop(ctx, contents, pdf_add_stream(ctx, doc, before, NULL, 0));
        pdf_obj* old = pdf_dict_get(ctx, page, PDF_NAME(Contents));
        if (pdf_is_array(ctx, old)) {
            for (int i = 0, n = pdf_array_len(ctx, old); i < n; ++i) {
                pdf_array_push(ctx, contents, pdf_array_get(ctx, old, i));
            }
        } else if (old) {
            pdf_array_push(ctx, contents, old);
        }
        pdf_array_push_drop(ctx, contents, pdf_add_stream(ctx, doc, after, NULL, 0));
        pdf_dict_put(ctx, page, PDF_NAME(Contents), contents);
    }
    /* Dropped here because the page dictionary holds its own reference, and the buffers were
       copied into streams. */
    fz_always(ctx) {
        pdf_drop_obj(ctx, contents);
        fz_drop_buffer(ctx, before);
        fz_drop_buffer(ctx, after);
    }
    fz_catch(ctx) fz_rethrow(ctx);
}

int vm_stamp_pdf(const char* path, const unsigned char* data, size_t size,
                 const char* const* numbers, int count, const vm_stamp_style* style,
                 unsigned char** out, size_t* out_size, char* message, size_t message_size) {
    *out = NULL;
    *out_size = 0;
    /* A fresh context per call, so calls share no MuPDF state. */
    fz_context* ctx = fz_new_context(NULL, NULL, FZ_STORE_DEFAULT);
    if (!ctx) {
        snprintf(message, message_size, "out of memory");
        return -1;
    }
    fz_set_error_callback(ctx, quiet, NULL);
    fz_set_warning_callback(ctx, quiet, NULL);
    pdf_document* doc = NULL;
    fz_stream* stream = NULL;
    fz_font* font = NULL;
    pdf_obj* font_ref = NULL;
    int status = 0;
    fz_var(doc);
    fz_var(stream);
    fz_var(font);
    fz_var(font_ref);
    fz_var(status);
    fz_try(ctx) {
        if (path) {
            doc = pdf_open_document(ctx, path);
        } else {
            stream = fz_open_memory(ctx, data, size);
            doc = pdf_open_document_with_stream(ctx, stream);
        }
        const int pages = pdf_count_pages(ctx, doc);
        /* A count mismatch fails the whole call, leaving *out NULL. */
        if (pages != count) {
            fz_throw(ctx, FZ_ERROR_GENERIC, "the PDF has %d pages, %d numbers were given", pages,
                     count);
        }
        /* The fz_font is only for measuring the text. font_ref is what the page resources name,
           and both come from style->font. */
        font = fz_new_base14_font(ctx, style->font);
        font_ref = standard_font(ctx, doc, style->font);
        for (int i = 0; i < pages; ++i) {
            stamp_page(ctx, doc, pdf_lookup_page_obj(ctx, doc, i), font_ref, font, numbers[i],
                       style);
        }
        save(ctx, doc, out, out_size);
    }
    fz_always(ctx) {
        pdf_drop_obj(ctx, font_ref);
        fz_drop_font(ctx, font);
        pdf_drop_document(ctx, doc);
        fz_drop_stream(ctx, stream);
    }
    /* *out stays NULL, and `message` takes MuPDF's reason after the prefix. */
    fz_catch(ctx) {
        snprintf(message, message_size, "cannot stamp the pages: %s", fz_caught_message(ctx));
        status = -1;
    }
    fz_drop_context(ctx);
    return status;
}

int vm_placeholder_pdf(const char* text, unsigned char** out, size_t* out_size, char* message,
                       size_t message_size) {
    *out = NULL;
    *out_size = 0;
    fz_context* ctx = fz_new_context(NULL, NULL, FZ_STORE_DEFAULT);
    if (!ctx) {
        snprintf(message, message_size, "out of memory");
        return -1;
    }
    fz_set_error_callback(ctx, quiet, NULL);
    fz_set_warning_callback(ctx, quiet, NULL);
    pdf_document* doc = NULL;
    fz_font* font = NULL;
    fz_buffer* contents = NULL;
    pdf_obj* resources = NULL;
    pdf_obj* page = NULL;
    char* line = NULL;
    int status = 0;
    fz_var(doc);
    fz_var(font);
    fz_var(contents);
    fz_var(resources);
    fz_var(page);
    fz_var(line);
    fz_var(status);
    fz_try(ctx) {
        /* Text is 14 points with a 20-point leading. It is laid out 468 points wide, which is 612
           less 72 points a side. */
        const float size = 14, width = 612 - 2 * 72, leading = 20;
        doc = pdf_create_document(ctx);
        font = fz_new_base14_font(ctx, "Helvetica");
        resources = pdf_new_dict(ctx, doc, 1);
        pdf_obj* fonts = pdf_dict_put_dict(ctx, resources, PDF_NAME(Font), 1);
        pdf_dict_puts_drop(ctx, fonts, "F1", standard_font(ctx, doc, "Helvetica"));
        contents = fz_new_buffer(ctx, 1024);
        /* Text starts at x 72 and y 696 (792 − 96). TL sets the step that each T* moves down. */
        fz_append_printf(ctx, contents, "BT /F1 %g Tf %g TL 72 %g Td\n", size, leading, 792.0 - 96);
        /* Words in lines no wider than the text width; a word too long for a line is cut. */
        const size_t length = strlen(text);
        line = fz_malloc(ctx, length + 2);
        size_t used = 0;
        const char* word = text;
        int lines = 0;
        /* At most 30 lines are written; any words after the thirtieth line are dropped. */
        while (*word && lines < 30) {
            while (*word == ' ') ++word;
            if (!*word) break;
            /* A word is capped at 512 bytes, so the joined line stays within the 4096-byte
               candidate. */
            size_t n = strcspn(word, " ");
            /* A word longer than any line is taken a line's worth at a time. */
            if (n > 512) n = 512;
            char candidate[4096];
            snprintf(candidate, sizeof candidate, "%.*s%s%.*s", (int)used, line, used ? " " : "",
                     (int)n, word);
            /* A word is taken when it fits or when the line is empty. A too-wide first word is cut
               one byte at a time until it fits or one byte remains. Because word advances only by
               the kept n, the rest of the word starts the next line. */
            if (text_width(ctx, font, candidate, size) <= width || used == 0) {
                if (used == 0 && text_width(ctx, font, candidate, size) > width) {
                    /* One long word: as much of it as fits. */
                    while (n > 1 && text_width(ctx, font, candidate, size) > width) {
                        candidate[--n] = '\0';
                    }
                }
                memcpy(line, candidate, strlen(candidate) + 1);
                used = strlen(line);
                word += n;
                continue;
            }
            /* The word does not fit, so the line is emitted and T* moves down one line. The same
               word is then tried again on an empty line. */
            append_string(ctx, contents, line);
            fz_append_string(ctx, contents, " Tj T*\n");
            ++lines;
            used = 0;
            line[0] = '\0';
        }
        /* The last partial line needs no T*, since nothing follows it. */
        if (used) {
            append_string(ctx, contents, line);
            fz_append_string(ctx, contents, " Tj\n");
        }
        fz_append_string(ctx, contents, "ET\n");
        /* A 612x792 page with no rotation, added at the end. page and resources are dropped in the
           cleanup block. */
        page = pdf_add_page(ctx, doc, fz_make_rect(0, 0, 612, 792), 0, resources, contents);
        pdf_insert_page(ctx, doc, -1, page);
        save(ctx, doc, out, out_size);
    }
    fz_always(ctx) {
        fz_free(ctx, line);
        pdf_drop_obj(ctx, page);
        pdf_drop_obj(ctx, resources);
        fz_drop_buffer(ctx, contents);
        fz_drop_font(ctx, font);
        pdf_drop_document(ctx, doc);
    }
    fz_catch(ctx) {
        snprintf(message, message_size, "cannot make the placeholder page: %s",
                 fz_caught_message(ctx));
        status = -1;
    }
    fz_drop_context(ctx);
    return status;
}
