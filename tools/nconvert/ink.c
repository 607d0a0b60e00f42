/*
 * Recolours each mark of a page to one grey and passes it to `target`, choosing the grey from the
 * mark's own colour and from what was drawn beneath it. Large path fills become grounds: they are
 * drawn solid black, white, or white with a hairline edge, and are remembered in a per-device
 * list, as are images and shadings. Each later text, stroke, stencil or small fill looks up the
 * newest ground under its box, and ink_grey turns it black, white or its own lightness. Anything
 * drawn while a soft mask is being defined, and any colour call without a colourspace, reaches the
 * target unchanged, as do all clip, group, tile and layer calls.
 */
#include "ink.h"

#include <math.h>
#include <string.h>

/* What a large fill, picture or shading leaves under the marks drawn after it. */
typedef enum {
    GROUND_PAPER,   /* white (pale fills, and the page itself) */
    GROUND_TINT,    /* a shaded area drawn white with an outline */
    GROUND_DARK,    /* a near-black area, drawn solid */
    GROUND_PICTURE, /* an image or a shading: marks on it keep their own lightness */
} ground_kind;

/* One remembered area in the device's space (the ctm-transformed bounds), with the colour it was
   filled in; picture grounds carry white and lightness 1. */
typedef struct {
    fz_rect area;
    ground_kind kind;
    float rgb[3];
    float lum;
} ground;

/* The callbacks cast fz_device* back to ink_device*, which works only while `super` stays the
   first field. */
typedef struct {
    fz_device super;
    fz_device* target;
    float large; /* smallest side, in pixels, of a fill that counts as an area */
    /* A depth counter, so nested mask definitions count up and down in step with begin_mask and
       end_mask. */
    int in_mask; /* inside a soft mask's definition: drawn as it is */
    /* Oldest first, newest last; ground_under relies on this order to find the topmost area. */
    ground* grounds;
    int count, capacity;
} ink_device;

/* Lightness below which a large fill stays solid black, above which it is left white; in between
   it is outlined. A mark counts as visible on white below this lightness or above this chroma. */
#define DARK_AREA 0.2f
#define PALE_AREA 0.8f
#define VISIBLE_LUM 0.92f
#define VISIBLE_CHROMA 0.15f
/* Colour difference from a shaded area, and lightness step over a dark one, that make a mark. */
#define TINT_CONTRAST 0.12f
#define DARK_CONTRAST 0.2f
/* An area's smaller side is at least this share of an inch: table cells and boxes, not glyphs,
   rules or bullets. */
#define LARGE_INCHES 0.15f
/* Grounds remembered per page. */
#define MAX_GROUNDS 4096

typedef struct {
    float rgb[3];
    float lum, chroma;
} colour;

/* Converts through MuPDF to device RGB and clamps each channel to 0..1. The weights add up to 255,
   so white gives lightness 1. Pure red (1,0,0) gives lum 77/255, about 0.30, and chroma 1. */
static colour to_colour(fz_context* ctx, fz_colorspace* cs, const float* value,
                        fz_color_params params) {
    colour c = {{0, 0, 0}, 0, 0};
    fz_convert_color(ctx, cs, value, fz_device_rgb(ctx), c.rgb, NULL, params);
    float lo = 1, hi = 0;
    for (int i = 0; i < 3; i++) {
        if (c.rgb[i] < 0) c.rgb[i] = 0;
        if (c.rgb[i] > 1) c.rgb[i] = 1;
        if (c.rgb[i] < lo) lo = c.rgb[i];
        if (c.rgb[i] > hi) hi = c.rgb[i];
    }
    /* The weights of the grey draw device, so that unchanged colours keep their grey. */
    c.lum = (c.rgb[0] * 77 + c.rgb[1] * 150 + c.rgb[2] * 28) / 255.0f;
    c.chroma = hi - lo;
    return c;
}

/* Only the centre of the mark's box is tested, so a mark straddling two areas takes the one
   holding its middle. The search runs from the newest ground, so the area drawn last wins. An
   empty box, or a centre on no ground, gives NULL, which ink_grey treats as paper. */
static const ground* ground_under(const ink_device* dev, fz_rect box) {
    if (fz_is_empty_rect(box)) return NULL;
    const float x = (box.x0 + box.x1) / 2, y = (box.y0 + box.y1) / 2;
    for (int i = dev->count - 1; i >= 0; i--) {
        const fz_rect r = dev->grounds[i].area;
        if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) return &dev->grounds[i];
    }
    return NULL;
}

static void add_ground(fz_context* ctx, ink_device* dev, fz_rect area, ground_kind kind,
                       const colour* c) {
    if (fz_is_empty_rect(area)) return;
    /* Dropping the oldest 2048 keeps the count at most 4096, though older areas still on the page
       are then forgotten and marks over them count as on paper. */
    if (dev->count == MAX_GROUNDS) {
        /* Each mark looks through the list: keep the newer half, so that a page of countless
           areas costs a bounded look per mark. */
        memmove(dev->grounds, dev->grounds + MAX_GROUNDS / 2,
                (MAX_GROUNDS / 2) * sizeof *dev->grounds);
        dev->count = MAX_GROUNDS / 2;
    }
    /* Capacity starts at 64 and doubles, so it stops growing at 4096. */
    if (dev->count == dev->capacity) {
        const int capacity = dev->capacity ? dev->capacity * 2 : 64;
        dev->grounds = fz_realloc_array(ctx, dev->grounds, capacity, ground);
        dev->capacity = capacity;
    }
    ground* g = &dev->grounds[dev->count++];
    g->area = area;
    g->kind = kind;
    if (c) {
        memcpy(g->rgb, c->rgb, sizeof g->rgb);
        g->lum = c->lum;
    } else {
        g->rgb[0] = g->rgb[1] = g->rgb[2] = g->lum = 1;
    }
}

/* The grey a mark of colour `c` is drawn in over `g`. */
static float ink_grey(const colour* c, const ground* g) {
    /* On paper only very pale, nearly grey marks keep their lightness; all others go black. Yellow
       (1,1,0) has lum (77+150)/255, about 0.89, below 0.92, so it becomes black. A mark of lum
       0.95 and chroma 0.05 stays at 0.95. */
    if (!g || g->kind == GROUND_PAPER)
        return c->lum < VISIBLE_LUM || c->chroma > VISIBLE_CHROMA ? 0.0f : c->lum;
    switch (g->kind) {
        /* The area is drawn white, so a mark close to its colour in every channel would have
           vanished into it and stays white. Over (0.8,0.8,0.9) a mark of (0.75,0.8,0.9) differs by
           0.05 and is white; one of (0.2,0.2,0.2) differs by 0.7 and is black. */
        case GROUND_TINT: {
            float diff = 0;
            for (int i = 0; i < 3; i++) diff = fmaxf(diff, fabsf(c->rgb[i] - g->rgb[i]));
            return diff > TINT_CONTRAST ? 0.0f : 1.0f;
        }
        /* The area is drawn in its own dark grey, so a mark clearly lighter than it turns white
           and any other turns black. Over a ground of lum 0.1, a mark must be lighter than 0.3 to
           become white. */
        case GROUND_DARK:
            return c->lum > g->lum + DARK_CONTRAST ? 1.0f : 0.0f;
        /* Picture grounds: the mark keeps its own lightness, since the image under it is drawn in
           its own colours. */
        default:
            return c->lum;
    }
}

static void draw_mark(fz_context* ctx, ink_device* dev, fz_rect box, fz_colorspace* cs,
                      const float* color, fz_color_params params, float* grey) {
    const colour c = to_colour(ctx, cs, color, params);
    grey[0] = ink_grey(&c, ground_under(dev, box));
}

/* A fill whose box is at least `large` pixels on both sides becomes a ground and is not judged as
   a mark. Below DARK_AREA it is filled in its own grey; from PALE_AREA up it is plain white; in
   between it is white with a black hairline outline. Smaller fills are marks, greyed by what lies
   under them. */
static void ink_fill_path(fz_context* ctx, fz_device* base, const fz_path* path, int even_odd,
                          fz_matrix ctm, fz_colorspace* cs, const float* color, float alpha,
                          fz_color_params params) {
    ink_device* dev = (ink_device*)base;
    /* Mask definitions must keep their real colours and alpha, so they bypass recolouring
       entirely. */
    if (dev->in_mask || !cs) {
        fz_fill_path(ctx, dev->target, path, even_odd, ctm, cs, color, alpha, params);
        return;
    }
    const fz_rect box = fz_bound_path(ctx, path, NULL, ctm);
    const colour c = to_colour(ctx, cs, color, params);
    float grey;
    /* At 300 dpi `large` is 0.15 * 300 = 45 pixels, so a 40 x 200 pixel bar is still a mark, while
       a 50 x 50 cell is an area. */
    if (box.x1 - box.x0 >= dev->large && box.y1 - box.y0 >= dev->large) {
        if (c.lum < DARK_AREA) {
            add_ground(ctx, dev, box, GROUND_DARK, &c);
            grey = c.lum;
            fz_fill_path(ctx, dev->target, path, even_odd, ctm, fz_device_gray(ctx), &grey, alpha,
                         params);
        } else {
            const int pale = c.lum >= PALE_AREA;
            add_ground(ctx, dev, box, pale ? GROUND_PAPER : GROUND_TINT, &c);
            grey = 1;
            fz_fill_path(ctx, dev->target, path, even_odd, ctm, fz_device_gray(ctx), &grey, alpha,
                         params);
            if (!pale) {
                /* The thinnest line the renderer draws marks the area's edge. */
                fz_stroke_state edge = fz_default_stroke_state;
                edge.linewidth = 0;
                grey = 0;
                fz_stroke_path(ctx, dev->target, path, &edge, ctm, fz_device_gray(ctx), &grey,
                               alpha, params);
            }
        }
        /* Returning here keeps a large fill from also being drawn a second time as a mark. */
        return;
    }
    grey = ink_grey(&c, ground_under(dev, box));
    fz_fill_path(ctx, dev->target, path, even_odd, ctm, fz_device_gray(ctx), &grey, alpha, params);
}

/* Strokes are always marks, never grounds, however much of the page they cover. The bounds include
   the stroke width, which moves the centre ground_under tests. */
static void ink_stroke_path(fz_context* ctx, fz_device* base, const fz_path* path,
                            const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                            const float* color, float alpha, fz_color_params params) {
    ink_device* dev = (ink_device*)base;
    if (dev->in_mask || !cs) {
        fz_stroke_path(ctx, dev->target, path, stroke, ctm, cs, color, alpha, params);
        return;
    }
    float grey;
    draw_mark(ctx, dev, fz_bound_path(ctx, path, stroke, ctm), cs, color, params, &grey);
    fz_stroke_path(ctx, dev->target, path, stroke, ctm, fz_device_gray(ctx), &grey, alpha, params);
}

/* The box is that of the whole text object, so every glyph in one run gets the same grey, chosen
   by the ground under the run's centre. */
static void ink_fill_text(fz_context* ctx, fz_device* base, const fz_text* text, fz_matrix ctm,
                          fz_colorspace* cs, const float* color, float alpha,
                          fz_color_params params) {
    ink_device* dev = (ink_device*)base;
    if (dev->in_mask || !cs) {
        fz_fill_text(ctx, dev->target, text, ctm, cs, color, alpha, params);
        return;
    }
    float grey;
    draw_mark(ctx, dev, fz_bound_text(ctx, text, NULL, ctm), cs, color, params, &grey);
    fz_fill_text(ctx, dev->target, text, ctm, fz_device_gray(ctx), &grey, alpha, params);
}

static void ink_stroke_text(fz_context* ctx, fz_device* base, const fz_text* text,
                            const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                            const float* color, float alpha, fz_color_params params) {
    ink_device* dev = (ink_device*)base;
    if (dev->in_mask || !cs) {
        fz_stroke_text(ctx, dev->target, text, stroke, ctm, cs, color, alpha, params);
        return;
    }
    float grey;
    draw_mark(ctx, dev, fz_bound_text(ctx, text, stroke, ctm), cs, color, params, &grey);
    fz_stroke_text(ctx, dev->target, text, stroke, ctm, fz_device_gray(ctx), &grey, alpha, params);
}

static void ink_fill_image_mask(fz_context* ctx, fz_device* base, fz_image* image, fz_matrix ctm,
                                fz_colorspace* cs, const float* color, float alpha,
                                fz_color_params params) {
    ink_device* dev = (ink_device*)base;
    if (dev->in_mask || !cs) {
        fz_fill_image_mask(ctx, dev->target, image, ctm, cs, color, alpha, params);
        return;
    }
    /* A stencil paints like a glyph: small ones (Type 3 glyphs) are marks. */
    float grey;
    draw_mark(ctx, dev, fz_transform_rect(fz_unit_rect, ctm), cs, color, params, &grey);
    fz_fill_image_mask(ctx, dev->target, image, ctm, fz_device_gray(ctx), &grey, alpha, params);
}

/* The image reaches the target unchanged, in its own colours; its ground is the bounding box of
   the transformed unit square, which for a rotated image covers more than the image. */
static void ink_fill_image(fz_context* ctx, fz_device* base, fz_image* image, fz_matrix ctm,
                           float alpha, fz_color_params params) {
    ink_device* dev = (ink_device*)base;
    if (!dev->in_mask)
        add_ground(ctx, dev, fz_transform_rect(fz_unit_rect, ctm), GROUND_PICTURE, NULL);
    fz_fill_image(ctx, dev->target, image, ctm, alpha, params);
}

/* Shadings, like images, are drawn unchanged and recorded as picture grounds, bounded by
   fz_bound_shade. */
static void ink_fill_shade(fz_context* ctx, fz_device* base, fz_shade* shade, fz_matrix ctm,
                           float alpha, fz_color_params params) {
    ink_device* dev = (ink_device*)base;
    if (!dev->in_mask) add_ground(ctx, dev, fz_bound_shade(ctx, shade, ctm), GROUND_PICTURE, NULL);
    fz_fill_shade(ctx, dev->target, shade, ctm, alpha, params);
}

/* ---- Everything else goes to the target as it is ---- */

static void ink_clip_path(fz_context* ctx, fz_device* base, const fz_path* path, int even_odd,
                          fz_matrix ctm, fz_rect scissor) {
    fz_clip_path(ctx, ((ink_device*)base)->target, path, even_odd, ctm, scissor);
}
static void ink_clip_stroke_path(fz_context* ctx, fz_device* base, const fz_path* path,
                                 const fz_stroke_state* stroke, fz_matrix ctm, fz_rect scissor) {
    fz_clip_stroke_path(ctx, ((ink_device*)base)->target, path, stroke, ctm, scissor);
}
static void ink_clip_text(fz_context* ctx, fz_device* base, const fz_text* text, fz_matrix ctm,
                          fz_rect scissor) {
    fz_clip_text(ctx, ((ink_device*)base)->target, text, ctm, scissor);
}
static void ink_clip_stroke_text(fz_context* ctx, fz_device* base, const fz_text* text,
                                 const fz_stroke_state* stroke, fz_matrix ctm, fz_rect scissor) {
    fz_clip_stroke_text(ctx, ((ink_device*)base)->target, text, stroke, ctm, scissor);
}
static void ink_ignore_text(fz_context* ctx, fz_device* base, const fz_text* text, fz_matrix ctm) {
    fz_ignore_text(ctx, ((ink_device*)base)->target, text, ctm);
}
static void ink_clip_image_mask(fz_context* ctx, fz_device* base, fz_image* image, fz_matrix ctm,
                                fz_rect scissor) {
    fz_clip_image_mask(ctx, ((ink_device*)base)->target, image, ctm, scissor);
}
static void ink_pop_clip(fz_context* ctx, fz_device* base) {
    fz_pop_clip(ctx, ((ink_device*)base)->target);
}
static void ink_begin_mask(fz_context* ctx, fz_device* base, fz_rect area, int luminosity,
                           fz_colorspace* cs, const float* bc, fz_color_params params) {
    ink_device* dev = (ink_device*)base;
    dev->in_mask++;
    fz_begin_mask(ctx, dev->target, area, luminosity, cs, bc, params);
}
static void ink_end_mask(fz_context* ctx, fz_device* base) {
    ink_device* dev = (ink_device*)base;
    /* The guard keeps an unmatched end_mask from driving the depth below zero, which would stop
       in_mask from reading as zero outside masks. */
    if (dev->in_mask > 0) dev->in_mask--;
    fz_end_mask(ctx, dev->target);
}
static void ink_begin_group(fz_context* ctx, fz_device* base, fz_rect area, fz_colorspace* cs,
                            int isolated, int knockout, int blendmode, float alpha) {
    fz_begin_group(ctx, ((ink_device*)base)->target, area, cs, isolated, knockout, blendmode,
                   alpha);
}
static void ink_end_group(fz_context* ctx, fz_device* base) {
    fz_end_group(ctx, ((ink_device*)base)->target);
}
static int ink_begin_tile(fz_context* ctx, fz_device* base, fz_rect area, fz_rect view, float xstep,
                          float ystep, fz_matrix ctm, int id) {
    return fz_begin_tile_id(ctx, ((ink_device*)base)->target, area, view, xstep, ystep, ctm, id);
}
static void ink_end_tile(fz_context* ctx, fz_device* base) {
    fz_end_tile(ctx, ((ink_device*)base)->target);
}
static void ink_render_flags(fz_context* ctx, fz_device* base, int set, int clear) {
    fz_render_flags(ctx, ((ink_device*)base)->target, set, clear);
}
static void ink_set_default_colorspaces(fz_context* ctx, fz_device* base,
                                        fz_default_colorspaces* colorspaces) {
    fz_set_default_colorspaces(ctx, ((ink_device*)base)->target, colorspaces);
}
static void ink_begin_layer(fz_context* ctx, fz_device* base, const char* name) {
    fz_begin_layer(ctx, ((ink_device*)base)->target, name);
}
static void ink_end_layer(fz_context* ctx, fz_device* base) {
    fz_end_layer(ctx, ((ink_device*)base)->target);
}
/* Only the ground list is freed; the target is not dropped here and stays with whoever created it. */
static void ink_drop(fz_context* ctx, fz_device* base) {
    ink_device* dev = (ink_device*)base;
    fz_free(ctx, dev->grounds);
    dev->grounds = NULL;
}

/* `large` is fixed from dpi at creation, so the device must be built with the same dpi as the
   page's transform; every callback not assigned here is left as fz_new_derived_device sets it. */
fz_device* nc_new_ink_device(fz_context* ctx, fz_device* target, int dpi) {
    ink_device* dev = fz_new_derived_device(ctx, ink_device);
    dev->target = target;
    dev->large = LARGE_INCHES * (float)dpi;
    dev->super.drop_device = ink_drop;
    dev->super.fill_path = ink_fill_path;
    dev->super.stroke_path = ink_stroke_path;
    dev->super.clip_path = ink_clip_path;
    dev->super.clip_stroke_path = ink_clip_stroke_path;
    dev->super.fill_text = ink_fill_text;
    dev->super.stroke_text = ink_stroke_text;
    dev->super.clip_text = ink_clip_text;
    dev->super.clip_stroke_text = ink_clip_stroke_text;
    dev->super.ignore_text = ink_ignore_text;
    dev->super.fill_shade = ink_fill_shade;
    dev->super.fill_image = ink_fill_image;
    dev->super.fill_image_mask = ink_fill_image_mask;
    dev->super.clip_image_mask = ink_clip_image_mask;
    dev->super.pop_clip = ink_pop_clip;
    dev->super.begin_mask = ink_begin_mask;
    dev->super.end_mask = ink_end_mask;
    dev->super.begin_group = ink_begin_group;
    dev->super.end_group = ink_end_group;
    dev->super.begin_tile = ink_begin_tile;
    dev->super.end_tile = ink_end_tile;
    dev->super.render_flags = ink_render_flags;
    dev->super.set_default_colorspaces = ink_set_default_colorspaces;
    dev->super.begin_layer = ink_begin_layer;
    dev->super.end_layer = ink_end_layer;
    return &dev->super;
}
