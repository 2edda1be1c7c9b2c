// Today's image stack for bench/image_stack.sh: libvips decodes, scales with its cubic
// (Catmull-Rom) kernel, flattens any transparency onto black and encodes, as
// imaging::ScaledJPEG does. VIPS_NOVECTOR=1 in the environment makes libvips run its plain C
// code instead of its Orc vector code (which scales rows with coarser weights).
//   bench_image_vips noop                      exits at once (the cost of loading the libraries)
//   bench_image_vips init                      starts libvips and exits
//   bench_image_vips scale IN WIDTH OUT [reps] as bench_image_lean scale
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vips/vips8>

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc == 2 && mode == "noop") return 0;
  if (VIPS_INIT(argv[0]) != 0) return 1;
  vips_cache_set_max(0);
  if (argc == 2 && mode == "init") return 0;
  if (argc < 5 || mode != "scale") {
    std::fprintf(stderr, "usage: %s noop | init | scale IN WIDTH OUT [reps]\n", argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[3]);
  const int reps = argc > 5 ? std::atoi(argv[5]) : 5;
  double best = 1e300;
  vips::VImage scaled;
  std::size_t jpegBytes = 0;
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    vips::VImage img = vips::VImage::new_from_file(argv[2], vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR));
    const int height = std::max(1, int(int64_t(img.height()) * width / img.width()));
    scaled = img.resize(
        double(width) / img.width(),
        vips::VImage::option()->set("kernel", VIPS_KERNEL_CUBIC)->set("vscale", double(height) / img.height()));
    if (scaled.has_alpha()) scaled = scaled.flatten();
    void* buf = nullptr;
    std::size_t size = 0;
    scaled.write_to_buffer(".jpg", &buf, &size, vips::VImage::option()->set("Q", 85)->set("strip", true));
    g_free(buf);
    jpegBytes = size;
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::size_t n = 0;
  void* pixels = scaled.write_to_memory(&n);
  std::ofstream out(argv[4], std::ios::binary);
  out << "P6\n" << scaled.width() << ' ' << scaled.height() << "\n255\n";
  out.write(static_cast<const char*>(pixels), std::streamsize(n));
  g_free(pixels);
  std::printf("%.2f ms (best of %d), %dx%d, %zu JPEG bytes\n", best, reps, scaled.width(), scaled.height(), jpegBytes);
  return 0;
}
