#ifndef NCONVERT_INK_H
#define NCONVERT_INK_H

#include <mupdf/fitz.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A device for black-and-white pages that sits in front of a grey draw device and recolours what
   the page draws so that a plain 50 % threshold keeps every mark a reader sees:
   - text, strokes and small fills become ink: black on light ground whatever their colour (pale
     yellow, orange, light blue or light grey text would otherwise fall above the threshold and
     vanish), white on dark ground when they are lighter than it;
   - large fills (table cell shading, highlighted areas, boxes) become ground: near-black ones stay
     solid, lighter ones are drawn as a white area with a thin black outline (so that the words
     inside stay black on white instead of vanishing into a black block), very pale ones are
     left white;
   - pictures and shadings are drawn as they are.
   "Ground" is the topmost large fill, picture or shading drawn before a mark under its centre.
   Black text on white comes out exactly as without the device. `dpi` sets what "large" means.
   The device does not own `target`; closing or dropping it leaves the target alone. */
fz_device* nc_new_ink_device(fz_context* ctx, fz_device* target, int dpi);

#ifdef __cplusplus
}
#endif

#endif
