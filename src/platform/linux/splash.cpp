// The splash window on GTK: a popup that draws a fixed picture with cairo, blended through an RGBA
// visual when the screen is composited and shaped by the picture's alpha when it is not.
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/internal.h"
#include "platform/linux/linux.h"

namespace tav::platform::gtk {

namespace {

// What the window draws; lives until the window is destroyed.
struct SplashPicture {
  // The surface borrows this buffer, so it must not be resized or freed while surface exists. Rows
  // are side*4 bytes with no padding.
  std::vector<std::uint8_t> bgra;  // cairo's ARGB32 on a little-endian machine: B, G, R, A
  cairo_surface_t* surface = nullptr;
  // The destructor body runs before members are destroyed, so the surface goes before the vector
  // frees the pixels it reads.
  ~SplashPicture() {
    if (surface != nullptr) cairo_surface_destroy(surface);
  }
};

gboolean DrawSplash(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* picture = static_cast<SplashPicture*>(data);
  // SOURCE replaces the window's pixels instead of blending over them, so transparent parts of the
  // picture stay transparent on an RGBA visual. Returning TRUE stops further draw handlers.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, picture->surface, 0, 0);
  cairo_paint(cr);
  return TRUE;
}

// The area of the picture whose alpha is at least 128, for a screen without compositing.
cairo_region_t* OpaqueRegion(const std::vector<std::uint8_t>& bgra, int side) {
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, side, side);
  cairo_surface_flush(mask);
  unsigned char* data = cairo_image_surface_get_data(mask);
  const int stride = cairo_image_surface_get_stride(mask);
  // Clearing all stride*side bytes leaves every pixel outside the shape, so only the bits set
  // below count.
  std::memset(data, 0, static_cast<std::size_t>(stride) * static_cast<std::size_t>(side));
  for (int y = 0; y < side; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < side; ++x) {
      // Pixel (x, y) starts at (y*side + x)*4 and its alpha is the fourth byte. For example, with
      // side 120, pixel (3, 2) starts at 972 and its alpha is at 975.
      const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(side) + x) * 4;
      if (bgra[at + 3] < 128) continue;
      // A1 keeps its bits in 32-bit words, the first pixel in the lowest bit on little-endian machines.
      row[x / 32] |= 1u << (x % 32);
    }
  }
  // Marks the surface dirty after the direct bit writes, before GDK reads the set pixels back as a
  // region.
  cairo_surface_mark_dirty(mask);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  cairo_surface_destroy(mask);
  return region;
}

GdkMonitor* PrimaryMonitor(GdkDisplay* display) {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Falls back to the first monitor when none is marked primary, and returns null only when the
  // display reports no monitors.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

class GtkSplash final : public Splash {
 public:
  explicit GtkSplash(GtkWidget* window) : window_(window) {}
  ~GtkSplash() override { Close(); }

  void Close() override {
    // exchange lets only the first caller, from any thread, go on, so repeated calls and the
    // destructor's call do nothing.
    if (closed_.exchange(true)) return;
    GtkWidget* window = window_;
    // Captures the raw window rather than this, so a posted task still works after the GtkSplash
    // is gone. The unref drops the reference taken by g_object_ref_sink.
    auto destroy = [window] {
      gtk_widget_destroy(window);
      g_object_unref(window);
    };
    if (MainDispatcher()->OnUiThread()) {
      destroy();
    } else {
      MainDispatcher()->Post(std::move(destroy));
    }
  }

 private:
  GtkWidget* window_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<RGBAImage> DecodeImage(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &err) != 0;
  // Closing is needed in every case; its error only counts when writing went well.
  GError* close_err = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader, &close_err) != 0;
  if (ok && !closed) {
    ok = false;
    err = close_err;
    close_err = nullptr;
  }
  if (close_err != nullptr) g_error_free(close_err);
  // The loader owns the pixbuf it returns, so the pixbuf is read before the loader is released.
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf == nullptr) {
    std::string why = err != nullptr ? err->message : "no picture";
    if (err != nullptr) g_error_free(err);
    g_object_unref(loader);
    return Errorf("decode image: %s", why);
  }
  // If the source has no alpha channel, every pixel gets alpha 255, because no colour is
  // substituted.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);  // a copy with 4 channels
  g_object_unref(loader);
  if (rgba == nullptr || gdk_pixbuf_get_bits_per_sample(rgba) != 8) {
    if (rgba != nullptr) g_object_unref(rgba);
    return Error::New("decode image: not 8 bits per channel");
  }
  RGBAImage image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  // Pixbuf rows may be padded to rowstride, so each row is copied on its own into the packed
  // result. For example, width 3 copies 12 bytes even when rowstride is 16.
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  image.rgba.resize(row_bytes * static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(image.rgba.data() + row_bytes * static_cast<std::size_t>(y),
                pixels + static_cast<std::ptrdiff_t>(y) * stride, row_bytes);
  }
  g_object_unref(rgba);
  return image;
}

int SystemDPI() {
  int xft_dpi = 0;
  if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-xft-dpi", &xft_dpi, nullptr);
  // gtk-xft-dpi holds DPI times 1024, so 98304 gives 96, and a missing value also gives 96. The
  // result is multiplied by the monitor's integer scale, so 96 at scale 2 gives 192.
  const int dpi = xft_dpi > 0 ? xft_dpi / 1024 : 96;
  int scale = 1;
  if (GdkDisplay* display = gdk_display_get_default()) {
    if (GdkMonitor* monitor = PrimaryMonitor(display)) scale = gdk_monitor_get_scale_factor(monitor);
  }
  return dpi * (scale > 0 ? scale : 1);
}

std::shared_ptr<Splash> ShowSplashWindow(int side, std::vector<std::uint8_t> bgra, const std::string& title) {
  const std::size_t want = static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 4;
  GdkDisplay* display = gdk_display_get_default();
  // Needs exactly side*side*4 bytes, for example 57600 for side 120. Otherwise, or with a
  // non-positive side or no display, it returns null and shows nothing.
  if (side <= 0 || bgra.size() != want || display == nullptr) return nullptr;
  // The buffer has no row padding, so a width for which cairo wants a wider ARGB32 stride is
  // refused.
  if (cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, side) != side * 4) return nullptr;

  auto picture = std::make_unique<SplashPicture>();
  picture->bgra = std::move(bgra);
  picture->surface =
      cairo_image_surface_create_for_data(picture->bgra.data(), CAIRO_FORMAT_ARGB32, side, side, side * 4);
  if (cairo_surface_status(picture->surface) != CAIRO_STATUS_SUCCESS) return nullptr;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  // Sinking gives this code one owned reference, which is released after destroy in
  // GtkSplash::Close.
  g_object_ref_sink(window);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_widget_set_app_paintable(window, TRUE);
  gtk_widget_set_size_request(window, side, side);
  gtk_window_set_default_size(GTK_WINDOW(window), side, side);

  GdkScreen* screen = gtk_widget_get_screen(window);
  const bool composited = gdk_screen_is_composited(screen) != 0;
  GdkVisual* rgba_visual = gdk_screen_get_rgba_visual(screen);
  // With a compositor and an RGBA visual the alpha blends with what lies below. Otherwise the
  // window is cut to the pixels of alpha >= 128.
  if (composited && rgba_visual != nullptr) {
    gtk_widget_set_visual(window, rgba_visual);
  } else {
    cairo_region_t* region = OpaqueRegion(picture->bgra, side);
    gtk_widget_shape_combine_region(window, region);
    cairo_region_destroy(region);
  }

  GdkRectangle area{0, 0, side, side};
  if (GdkMonitor* monitor = PrimaryMonitor(display)) gdk_monitor_get_geometry(monitor, &area);
  // Centres on the primary monitor. For example, an 800x600 monitor with side 120 puts the window
  // at (340, 240). Without a monitor the area is the picture's own square, giving (0, 0).
  gtk_window_move(GTK_WINDOW(window), area.x + (area.width - side) / 2, area.y + (area.height - side) / 2);

  // Ownership passes to the draw handler: its destroy notify deletes the picture when the handler
  // is disconnected, which happens at latest when the window is destroyed.
  SplashPicture* drawn = picture.release();
  g_signal_connect_data(
      window, "draw", G_CALLBACK(DrawSplash), drawn,
      [](gpointer data, GClosure*) { delete static_cast<SplashPicture*>(data); }, static_cast<GConnectFlags>(0));
  gtk_widget_show(window);
  return std::make_shared<GtkSplash>(window);
}

}  // namespace tav::platform::gtk
