// Build tool: draws the SVG window icon at a fixed size into raw RGBA bytes
// (8 bits a channel, not premultiplied, rows from the top), which the
// program embeds as read-only data.
//
//   draw-icon ICON.svg SIZE OUT.rgba

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: draw-icon ICON.svg SIZE OUT.rgba\n");
    return 2;
  }
  // std::atoi gives 0 for text that is not a number, so the check below rejects it along with
  // negative sizes and anything over 4096.
  const int size = std::atoi(argv[2]);
  if (size <= 0 || size > 4096) {
    std::fprintf(stderr, "draw-icon: bad size %s\n", argv[2]);
    return 2;
  }
  GError* error = nullptr;
  RsvgHandle* svg = rsvg_handle_new_from_file(argv[1], &error);
  if (svg == nullptr) {
    std::fprintf(stderr, "draw-icon: %s: %s\n", argv[1], error->message);
    return 1;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  // The viewport covers the whole size-by-size surface, so the document is fitted into the full
  // square.
  RsvgRectangle viewport{0, 0, double(size), double(size)};
  if (!rsvg_handle_render_document(svg, cr, &viewport, &error)) {
    std::fprintf(stderr, "draw-icon: %s: %s\n", argv[1], error->message);
    return 1;
  }
  // Flushing makes cairo finish its pending drawing before the raw pixel bytes are read.
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  std::vector<unsigned char> rgba(std::size_t(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Cairo keeps native-endian 32-bit words, premultiplied.
      std::uint32_t px;
      // Rows are addressed through the stride, which may be wider than size*4; memcpy reads the
      // word without assuming alignment.
      std::memcpy(&px, data + y * stride + x * 4, 4);
      unsigned a = px >> 24, r = (px >> 16) & 0xFF, g = (px >> 8) & 0xFF, b = px & 0xFF;
      // Undoes premultiplication with rounding: a=128, c=64 gives (16320+64)/128 = 128. Fully
      // transparent pixels get 0 to avoid dividing by zero.
      auto un = [a](unsigned c) { return a == 0 ? 0u : (c * 255 + a / 2) / a; };
      // The output rows are packed tightly, size*4 bytes each, with no padding.
      unsigned char* out = &rgba[(std::size_t(y) * size + x) * 4];
      out[0] = static_cast<unsigned char>(un(r));
      out[1] = static_cast<unsigned char>(un(g));
      out[2] = static_cast<unsigned char>(un(b));
      out[3] = static_cast<unsigned char>(a);
    }
  }
  // A failed open, a short write or a failed close all count as failure.
  std::FILE* f = std::fopen(argv[3], "wb");
  if (f == nullptr || std::fwrite(rgba.data(), 1, rgba.size(), f) != rgba.size() ||
      std::fclose(f) != 0) {
    std::perror(argv[3]);
    return 1;
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  g_object_unref(svg);
  return 0;
}
