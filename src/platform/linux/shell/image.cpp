// PNG bytes to RGBA pixels, through gdk-pixbuf.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/shell/shell_internal.h"

namespace kelvo::platform::linux_backend {

// Closing the loader is what finishes the decode, so it runs only after a successful write and
// before the pixbuf is asked for. The pixbuf belongs to the loader and is valid only while the
// loader lives.
Result<RgbaImage> decode_png_bytes(const std::uint8_t* data, std::size_t size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return Result<RgbaImage>::fail("no PNG loader");
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, data, size, &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    std::string text = error ? error->message : "not a PNG image";
    if (error) g_error_free(error);
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return Result<RgbaImage>::fail(text);
  }
  // gdk_pixbuf_add_alpha returns a new pixbuf with four channels even when the source already had
  // alpha; without a substitute colour, missing alpha is filled as opaque. It is unreffed
  // separately below.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  RgbaImage image;
  image.width = std::uint32_t(gdk_pixbuf_get_width(rgba));
  image.height = std::uint32_t(gdk_pixbuf_get_height(rgba));
  image.rgba.resize(std::size_t(image.width) * image.height * 4);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  // Rows may be padded, so the stride can exceed width × 4. For a 3-pixel-wide image each packed
  // row is 12 bytes and goes to offset y × 12, whatever the stride.
  int stride = gdk_pixbuf_get_rowstride(rgba);
  for (std::uint32_t y = 0; y < image.height; ++y)
    std::memcpy(image.rgba.data() + std::size_t(y) * image.width * 4, pixels + std::size_t(y) * stride,
                std::size_t(image.width) * 4);
  g_object_unref(rgba);
  g_object_unref(loader);
  return image;
}

Result<RgbaImage> read_png_file(const std::string& path, std::size_t max_bytes) {
  using R = Result<RgbaImage>;
  auto refused = [&](const std::string& why) { return R::fail("cannot read " + path + ": " + why); };
  auto os_error = [&](int err) { return refused(g_strerror(err)); };
  // The limit is shown in whole MiB: 8388608 bytes reads as 8, and a limit under 1 MiB reads as 0.
  const std::string bound = "it is larger than the " + std::to_string(max_bytes >> 20) + " MiB an image file may have";
  // Asked before opening: opening a FIFO waits for a writer, and opening a
  // device can act on it.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return refused("not a regular file");
  if (std::uint64_t(st.st_size) > max_bytes) return refused(bound);
  // O_NONBLOCK keeps the open from blocking, and O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  // The path may name something else by now.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refused("not a regular file");
  }
  // A file may grow while it is read, or say it is empty and is not (/proc).
  std::vector<std::uint8_t> bytes, chunk(64 << 10);
  // The reserve is only a hint: reading goes on until read returns 0, whatever size fstat gave.
  bytes.reserve(std::size_t(st.st_size));
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    // The sum is tested before inserting, so the buffer never holds more than max_bytes.
    if (bytes.size() + std::size_t(n) > max_bytes) {
      ::close(fd);
      return refused(bound);
    }
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  ::close(fd);
  return decode_png_bytes(bytes.data(), bytes.size());
}

}  // namespace kelvo::platform::linux_backend
