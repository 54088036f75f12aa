// cairo, pango and libpng, loaded when the first chart is drawn: a request
// without a chart never maps them, nor the X11, fribidi and GIO libraries
// they pull in.
#pragma once

#include "common/SharedLibrary.h"

#include <cairo.h>
#include <pango/pangocairo.h>
#include <png.h>

namespace pellora {

// The functions the chart renderer calls, named as the libraries name them.
struct ChartDrawing {
    // pango's cairo binding brings pango and cairo, whose functions are found through it.
    SharedLibrary pangoCairo{"libpangocairo-1.0.so.0"};
    // Both libraries stand before the function pointers because members are initialized in the
    // order of declaration, and each pointer looks its symbol up in one of them. The major version
    // in the name has to agree with the png.h compiled against, which supplies the types.
    SharedLibrary png{"libpng16.so.16"};
    // decltype does not evaluate its operand, so the header gives the type without the program
    // having to link to the library. The leading :: is needed because the member hides the global
    // function of the same name. The compiler cannot check the quoted name against the type, so
    // change them together. cairo measures angles from three o'clock, a quarter turn away from the
    // twelve o'clock where PieAngles starts.
    decltype(&::cairo_arc) cairo_arc = pangoCairo.Symbol<decltype(::cairo_arc)>("cairo_arc");
    decltype(&::cairo_close_path) cairo_close_path = pangoCairo.Symbol<decltype(::cairo_close_path)>("cairo_close_path");
    decltype(&::cairo_create) cairo_create = pangoCairo.Symbol<decltype(::cairo_create)>("cairo_create");
    // Drops the context's reference only; the surface has its own, given up through
    // cairo_surface_destroy.
    decltype(&::cairo_destroy) cairo_destroy = pangoCairo.Symbol<decltype(::cairo_destroy)>("cairo_destroy");
    // Filling consumes the current path, so a shape that is also to be stroked has to be traced
    // again.
    decltype(&::cairo_fill) cairo_fill = pangoCairo.Symbol<decltype(::cairo_fill)>("cairo_fill");
    // On failure this returns a surface in an error state, not null; a context created on it
    // carries the error, where cairo_status finds it.
    decltype(&::cairo_image_surface_create) cairo_image_surface_create = pangoCairo.Symbol<decltype(::cairo_image_surface_create)>("cairo_image_surface_create");
    // The pixels belong to the surface: call cairo_surface_flush before reading them, and do not
    // use the pointer once the surface is destroyed.
    decltype(&::cairo_image_surface_get_data) cairo_image_surface_get_data = pangoCairo.Symbol<decltype(::cairo_image_surface_get_data)>("cairo_image_surface_get_data");
    decltype(&::cairo_image_surface_get_height) cairo_image_surface_get_height = pangoCairo.Symbol<decltype(::cairo_image_surface_get_height)>("cairo_image_surface_get_height");
    // Rows are this many bytes apart, which can be more than the width times the pixel size, so
    // step from row to row by the stride.
    decltype(&::cairo_image_surface_get_stride) cairo_image_surface_get_stride = pangoCairo.Symbol<decltype(::cairo_image_surface_get_stride)>("cairo_image_surface_get_stride");
    decltype(&::cairo_image_surface_get_width) cairo_image_surface_get_width = pangoCairo.Symbol<decltype(::cairo_image_surface_get_width)>("cairo_image_surface_get_width");
    decltype(&::cairo_line_to) cairo_line_to = pangoCairo.Symbol<decltype(::cairo_line_to)>("cairo_line_to");
    decltype(&::cairo_move_to) cairo_move_to = pangoCairo.Symbol<decltype(::cairo_move_to)>("cairo_move_to");
    decltype(&::cairo_paint) cairo_paint = pangoCairo.Symbol<decltype(::cairo_paint)>("cairo_paint");
    decltype(&::cairo_rectangle) cairo_rectangle = pangoCairo.Symbol<decltype(::cairo_rectangle)>("cairo_rectangle");
    decltype(&::cairo_scale) cairo_scale = pangoCairo.Symbol<decltype(::cairo_scale)>("cairo_scale");
    decltype(&::cairo_set_line_join) cairo_set_line_join = pangoCairo.Symbol<decltype(::cairo_set_line_join)>("cairo_set_line_join");
    decltype(&::cairo_set_line_width) cairo_set_line_width = pangoCairo.Symbol<decltype(::cairo_set_line_width)>("cairo_set_line_width");
    // Takes components from 0 to 1, so a palette colour's bytes have to be divided by 255:
    // 0x0072B2 becomes about 0, 0.447 and 0.698.
    decltype(&::cairo_set_source_rgba) cairo_set_source_rgba = pangoCairo.Symbol<decltype(::cairo_set_source_rgba)>("cairo_set_source_rgba");
    // An error sticks to the context and turns later drawing calls into no-ops, so one check after
    // a run of drawing finds it.
    decltype(&::cairo_status) cairo_status = pangoCairo.Symbol<decltype(::cairo_status)>("cairo_status");
    decltype(&::cairo_status_to_string) cairo_status_to_string = pangoCairo.Symbol<decltype(::cairo_status_to_string)>("cairo_status_to_string");
    decltype(&::cairo_stroke) cairo_stroke = pangoCairo.Symbol<decltype(::cairo_stroke)>("cairo_stroke");
    decltype(&::cairo_surface_destroy) cairo_surface_destroy = pangoCairo.Symbol<decltype(::cairo_surface_destroy)>("cairo_surface_destroy");
    decltype(&::cairo_surface_flush) cairo_surface_flush = pangoCairo.Symbol<decltype(::cairo_surface_flush)>("cairo_surface_flush");
    // pango's objects are GObjects; gobject comes with pango, so a request
    // without a chart never maps it either.
    decltype(&::g_object_unref) g_object_unref = pangoCairo.Symbol<decltype(::g_object_unref)>("g_object_unref");
    decltype(&::pango_cairo_create_layout) pango_cairo_create_layout = pangoCairo.Symbol<decltype(::pango_cairo_create_layout)>("pango_cairo_create_layout");
    // Places the layout's top left corner at the current point, so a cairo_move_to has to come
    // first.
    decltype(&::pango_cairo_show_layout) pango_cairo_show_layout = pangoCairo.Symbol<decltype(::pango_cairo_show_layout)>("pango_cairo_show_layout");
    decltype(&::pango_font_description_free) pango_font_description_free = pangoCairo.Symbol<decltype(::pango_font_description_free)>("pango_font_description_free");
    // The caller owns the description returned. A layout copies the one it is given, so it can be
    // freed right after pango_layout_set_font_description.
    decltype(&::pango_font_description_from_string) pango_font_description_from_string = pangoCairo.Symbol<decltype(::pango_font_description_from_string)>("pango_font_description_from_string");
    // The size is in pango units, 1024 to a pixel: 12 pixels are 12288.
    decltype(&::pango_font_description_set_absolute_size) pango_font_description_set_absolute_size = pangoCairo.Symbol<decltype(::pango_font_description_set_absolute_size)>("pango_font_description_set_absolute_size");
    decltype(&::pango_font_description_set_weight) pango_font_description_set_weight = pangoCairo.Symbol<decltype(::pango_font_description_set_weight)>("pango_font_description_set_weight");
    // Reports whole pixels, whereas pango_layout_set_width takes pango units; mixing them up is
    // off by a factor of 1024.
    decltype(&::pango_layout_get_pixel_extents) pango_layout_get_pixel_extents = pangoCairo.Symbol<decltype(::pango_layout_get_pixel_extents)>("pango_layout_get_pixel_extents");
    // Shortens text only when the layout also has a width set.
    decltype(&::pango_layout_set_ellipsize) pango_layout_set_ellipsize = pangoCairo.Symbol<decltype(::pango_layout_set_ellipsize)>("pango_layout_set_ellipsize");
    decltype(&::pango_layout_set_font_description) pango_layout_set_font_description = pangoCairo.Symbol<decltype(::pango_layout_set_font_description)>("pango_layout_set_font_description");
    // Keeps a label with line breaks in it on one line, so that its height stays predictable.
    decltype(&::pango_layout_set_single_paragraph_mode) pango_layout_set_single_paragraph_mode = pangoCairo.Symbol<decltype(::pango_layout_set_single_paragraph_mode)>("pango_layout_set_single_paragraph_mode");
    decltype(&::pango_layout_set_text) pango_layout_set_text = pangoCairo.Symbol<decltype(::pango_layout_set_text)>("pango_layout_set_text");
    decltype(&::pango_layout_set_width) pango_layout_set_width = pangoCairo.Symbol<decltype(::pango_layout_set_width)>("pango_layout_set_width");
    // Needs the write struct made first, and returns null when it fails.
    decltype(&::png_create_info_struct) png_create_info_struct = png.Symbol<decltype(::png_create_info_struct)>("png_create_info_struct");
    decltype(&::png_create_write_struct) png_create_write_struct = png.Symbol<decltype(::png_create_write_struct)>("png_create_write_struct");
    decltype(&::png_destroy_write_struct) png_destroy_write_struct = png.Symbol<decltype(::png_destroy_write_struct)>("png_destroy_write_struct");
    // Gives a write callback the pointer that was passed to png_set_write_fn, which is how it
    // finds its output.
    decltype(&::png_get_io_ptr) png_get_io_ptr = png.Symbol<decltype(::png_get_io_ptr)>("png_get_io_ptr");
    decltype(&::png_set_IHDR) png_set_IHDR = png.Symbol<decltype(::png_set_IHDR)>("png_set_IHDR");
    decltype(&::png_set_compression_level) png_set_compression_level = png.Symbol<decltype(::png_set_compression_level)>("png_set_compression_level");
    decltype(&::png_set_filter) png_set_filter = png.Symbol<decltype(::png_set_filter)>("png_set_filter");
    // The png_jmpbuf macro expands to a call of this function, so error handling by setjmp depends
    // on it. A longjmp must not skip the destructors of C++ objects.
    decltype(&::png_set_longjmp_fn) png_set_longjmp_fn = png.Symbol<decltype(::png_set_longjmp_fn)>("png_set_longjmp_fn");
    decltype(&::png_set_write_fn) png_set_write_fn = png.Symbol<decltype(::png_set_write_fn)>("png_set_write_fn");
    decltype(&::png_write_end) png_write_end = png.Symbol<decltype(::png_write_end)>("png_write_end");
    // Goes after the header, compression and filter settings and before the first png_write_row;
    // png_write_end closes the picture after the last row.
    decltype(&::png_write_info) png_write_info = png.Symbol<decltype(::png_write_info)>("png_write_info");
    decltype(&::png_write_row) png_write_row = png.Symbol<decltype(::png_write_row)>("png_write_row");
};

// The libraries, loaded once; raises std::runtime_error when they cannot be.
const ChartDrawing& Drawing();

}  // namespace pellora
