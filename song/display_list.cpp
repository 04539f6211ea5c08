/*
 * Turns a display list into JSON text by visiting its primitives in drawing order, each through
 * the item overload for its type, and wrapping the resulting array with the picture's size,
 * background, font and time axis.
 */
#include "song/display_list.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace spkdrv::song {

std::string colour_text(Colour c) {
  // Exactly filled: the hash, eight hex digits and the terminating zero.
  char buf[10];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x%02x", c.r, c.g, c.b, c.a);
  return buf;
}

namespace {

// Indexed by the value of Anchor, so the order here must follow that enum.
constexpr const char* kAnchors[] = {"start", "middle", "end"};

nlohmann::json item(const Rect& r) {
  return {{"kind", "rect"}, {"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}, {"fill", colour_text(r.fill)},
          {"stroke", colour_text(r.stroke)}, {"line_width", r.line_width}};
}
nlohmann::json item(const Line& l) {
  return {{"kind", "line"}, {"x1", l.x1}, {"y1", l.y1}, {"x2", l.x2}, {"y2", l.y2},
          {"colour", colour_text(l.colour)}, {"width", l.width}, {"dash", l.dash}};
}
nlohmann::json item(const Text& t) {
  return {{"kind", "text"}, {"x", t.x}, {"y", t.y}, {"text", t.text}, {"colour", colour_text(t.colour)},
          {"size", t.size}, {"anchor", kAnchors[static_cast<int>(t.anchor)]}, {"bold", t.bold}};
}

}  // namespace

std::string to_json(const DisplayList& list) {
  nlohmann::json items = nlohmann::json::array();
  for (const Primitive& p : list.items) items.push_back(std::visit([](const auto& v) { return item(v); }, p));
  const TimeAxis& t = list.time_axis;
  const nlohmann::json axis = {{"from", t.from}, {"to", t.to}, {"x0", t.x0}, {"x1", t.x1}, {"y0", t.y0}, {"y1", t.y1}};
  const nlohmann::json j = {{"width", list.width},  {"height", list.height}, {"background", colour_text(list.background)},
                            {"font", list.font},    {"items", items},       {"time_axis", axis}};
  // Compact, on one line. Bytes that are not valid UTF-8 become the replacement character, where
  // the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace spkdrv::song
