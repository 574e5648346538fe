// Test helper: reads a QR text drawn with half blocks back into modules and
// decodes them with zbar, a decoder independent of the encoder under test.
#pragma once

#include "kernel/src/utf8.hpp"

#include <zbar.h>

#include <sstream>
#include <string>
#include <vector>

namespace tarvo_test {

/// The modules a QR text draws, one bool per module (true: dark).
inline std::vector<std::vector<bool>> qr_modules(const std::string& qr) {
  std::vector<std::vector<bool>> rows;
  std::istringstream in(qr);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<bool> upper, lower;
    for (std::size_t i = 0; i < line.size();) {
      std::size_t n = kernel::utf8::sequence_length(line, i);
      auto ch = line.substr(i, n);
      upper.push_back(ch == "▀" || ch == "█");
      lower.push_back(ch == "▄" || ch == "█");
      i += n;
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  return rows;
}

/// What zbar reads from the modules, drawn 4 pixels per module.
inline std::vector<std::string> qr_decode(const std::vector<std::vector<bool>>& modules) {
  constexpr int kScale = 4;
  int h = static_cast<int>(modules.size()) * kScale;
  int w = static_cast<int>(modules.at(0).size()) * kScale;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(w * h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels[y * w + x] = modules[y / kScale][x / kScale] ? 0 : 255;
  zbar::zbar_image_scanner_t* scanner = zbar::zbar_image_scanner_create();
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  zbar::zbar_image_t* image = zbar::zbar_image_create();
  zbar::zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(image, w, h);
  zbar::zbar_image_set_data(image, pixels.data(), pixels.size(), nullptr);
  zbar::zbar_scan_image(scanner, image);
  std::vector<std::string> found;
  for (auto* s = zbar::zbar_image_first_symbol(image); s != nullptr; s = zbar::zbar_symbol_next(s))
    found.emplace_back(zbar::zbar_symbol_get_data(s), zbar::zbar_symbol_get_data_length(s));
  zbar::zbar_image_destroy(image);
  zbar::zbar_image_scanner_destroy(scanner);
  return found;
}

}  // namespace tarvo_test
