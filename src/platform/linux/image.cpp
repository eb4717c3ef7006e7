// PNG bytes to RGBA pixels, through gdk-pixbuf.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "platform/linux/shell_internal.h"

namespace kelvo::platform::linux_backend {

Result<RgbaImage> decode_png_bytes(const std::uint8_t* data, std::size_t size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return Result<RgbaImage>::fail("no PNG loader");
  GError* error = nullptr;
  // Both the write and the close must succeed for the loader to have a finished image; the &&
  // skips the close when the write fails.
  bool ok = gdk_pixbuf_loader_write(loader, data, size, &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    std::string text = error ? error->message : "not a PNG image";
    if (error) g_error_free(error);
    // The loader is closed here only when its own close was skipped or failed, so it is closed
    // before the last unref.
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return Result<RgbaImage>::fail(text);
  }
  // An alpha channel is added only where missing, giving 4 bytes per pixel on every row.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  RgbaImage image;
  image.width = std::uint32_t(gdk_pixbuf_get_width(rgba));
  image.height = std::uint32_t(gdk_pixbuf_get_height(rgba));
  image.rgba.resize(std::size_t(image.width) * image.height * 4);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  // Source rows are padded to the rowstride, so each row copies only width * 4 bytes: width 3
  // gives 12 bytes whatever the stride.
  for (std::uint32_t y = 0; y < image.height; ++y)
    std::memcpy(image.rgba.data() + std::size_t(y) * image.width * 4, pixels + std::size_t(y) * stride,
                std::size_t(image.width) * 4);
  g_object_unref(rgba);
  g_object_unref(loader);
  return image;
}

}  // namespace kelvo::platform::linux_backend
