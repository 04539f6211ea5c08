// A picture as a list of drawing primitives in pixels (origin top left, y
// down): rectangles, lines and text, in drawing order. It has one home for
// each picture (the piano roll lays itself out here); the command line
// draws it with cairo, the web page on a canvas from its JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace spkdrv::song {

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool visible() const { return a != 0; }
};

constexpr Colour kNone{0, 0, 0, 0};

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  Colour fill = kNone;
  Colour stroke = kNone;
  double line_width = 1;  // of the stroke, centred on the outline
};

struct Line {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  Colour colour;
  double width = 1;
  double dash = 0;  // dash and gap length; 0 for a solid line
};

enum class Anchor : std::uint8_t { start, middle, end };

struct Text {
  double x = 0, y = 0;  // y is the baseline
  std::string text;     // UTF-8
  Colour colour;
  double size = 11;  // pixels
  Anchor anchor = Anchor::start;
  bool bold = false;
};

using Primitive = std::variant<Rect, Line, Text>;

// Where time runs across a picture, for a program that draws over it (the
// web page's playhead): second `from` at x0, second `to` at x1, from y0 down
// to y1. All 0 in a picture without a time axis.
struct TimeAxis {
  double from = 0, to = 0;
  double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

struct DisplayList {
  double width = 0, height = 0;
  Colour background{255, 255, 255, 255};
  std::string font = "DejaVu Sans";
  std::vector<Primitive> items;
  TimeAxis time_axis;
};

// {"width":..,"height":..,"background":"#rrggbbaa","font":..,"items":[
//   {"kind":"rect","x","y","w","h","fill","stroke","line_width"},
//   {"kind":"line","x1","y1","x2","y2","colour","width","dash"},
//   {"kind":"text","x","y","text","colour","size","anchor":"start|middle|end","bold"}],
//  "time_axis":{"from","to","x0","x1","y0","y1"}}
std::string to_json(const DisplayList& list);

// "#rrggbbaa"
std::string colour_text(Colour c);

}  // namespace spkdrv::song
