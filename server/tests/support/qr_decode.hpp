// Test helper: reads a QR text drawn with half blocks back into modules and
// decodes them with zbar, a decoder independent of the encoder under test.
#pragma once

#include "kernel/src/utf8.hpp"

#include <zbar.h>

#include <algorithm>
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

/// A terminal's own colours, where the text sets none: the luminance (0 black
/// to 255 white) of its foreground and of its background.
struct Theme {
  int fg;
  int bg;
};
inline constexpr Theme kLightOnDark{229, 0};
inline constexpr Theme kDarkOnLight{0, 255};

/// The modules a terminal with `theme` shows for `screen` (text as printed,
/// with ANSI colours; half blocks draw the foreground, the rest of a cell the
/// background), inside `margin` cells of the terminal's background: true
/// where a module looks dark. Other text shows as background.
inline std::vector<std::vector<bool>> qr_seen(const std::string& screen, Theme theme, int margin = 2) {
  struct Cell {
    int fg, bg;
    bool upper, lower;
  };
  std::vector<std::vector<Cell>> lines(1);
  int fg = theme.fg, bg = theme.bg;
  auto palette = [&](int code) {
    int c = code % 10;
    if (code >= 90) return c == 0 ? 128 : 255;  // bright colours
    return c == 0 ? 0 : c == 7 ? 229 : 128;
  };
  for (std::size_t i = 0; i < screen.size();) {
    if (screen[i] == '\x1b' && i + 1 < screen.size() && screen[i + 1] == '[') {
      std::size_t end = screen.find('m', i);
      if (end == std::string::npos) break;
      std::string params = screen.substr(i + 2, end - i - 2);
      if (params.empty()) params = "0";
      std::istringstream in(params);
      for (std::string p; std::getline(in, p, ';');) {
        int code = p.empty() ? 0 : std::stoi(p);
        if (code == 0) fg = theme.fg, bg = theme.bg;
        else if (code == 39) fg = theme.fg;
        else if (code == 49) bg = theme.bg;
        else if ((code >= 30 && code <= 37) || (code >= 90 && code <= 97)) fg = palette(code);
        else if ((code >= 40 && code <= 47) || (code >= 100 && code <= 107)) bg = palette(code - 10);
      }
      i = end + 1;
      continue;
    }
    if (screen[i] == '\n') {
      lines.emplace_back();
      ++i;
      continue;
    }
    if (screen[i] == '\r') {
      ++i;
      continue;
    }
    std::size_t n = std::max<std::size_t>(kernel::utf8::sequence_length(screen, i), 1);
    auto ch = screen.substr(i, n);
    lines.back().push_back({fg, bg, ch == "▀" || ch == "█", ch == "▄" || ch == "█"});
    i += n;
  }
  std::size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.size());
  width += 2 * static_cast<std::size_t>(margin);
  std::vector<std::vector<bool>> rows;
  auto blank = [&] { rows.emplace_back(width, theme.bg < 128); };
  for (int m = 0; m < 2 * margin; ++m) blank();
  for (const auto& l : lines) {
    std::vector<bool> upper(width, theme.bg < 128), lower(width, theme.bg < 128);
    for (std::size_t x = 0; x < l.size(); ++x) {
      const Cell& c = l[x];
      upper[x + margin] = (c.upper ? c.fg : c.bg) < 128;
      lower[x + margin] = (c.lower ? c.fg : c.bg) < 128;
    }
    rows.push_back(std::move(upper));
    rows.push_back(std::move(lower));
  }
  for (int m = 0; m < 2 * margin; ++m) blank();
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
