// spkdrv roll FILE: a piano-roll picture of what the speaker sounds in a
// playback of one sequence through the driver (song::build_roll), laid out
// as a display list (song::lay_out) and drawn here with cairo, to PNG or SVG;
// or the display list itself as JSON, for other programs to draw.
#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/music_session.h"
#include "cli/options.h"
#include "io/output.h"
#include "cli/output_file.h"
#include "song/roll.h"
#include "song/sequence_events.h"

namespace spkdrv::cli {

namespace {

// Filled in while the command line is parsed, then read by roll(). A `to` of 0 means that no end
// was given.
struct RollOptions {
  std::string file;
  std::uint32_t sequence = 0;
  std::string channel;
  std::string output;
  double from = 0;
  double to = 0;
  double width = 1600;
  bool svg = false;
  bool force = false;
  std::uint64_t max_size = 0;
};

// Scales channels of 0 to 255 to cairo's range of 0 to 1, so 51 becomes 0.2; alpha is scaled the
// same way.
void set_colour(cairo_t* cr, song::Colour c) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

// Visitor for std::visit with one overload for each primitive of the display list; a new kind of
// primitive needs its own overload before draw() compiles. The list is held for its font name.
struct Draw {
  cairo_t* cr;
  const song::DisplayList& list;

  void operator()(const song::Rect& r) const {
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    // Fill and stroke both use the preserve calls so that one path serves both, the stroke lying
    // over the fill.
    if (r.fill.visible()) {
      set_colour(cr, r.fill);
      cairo_fill_preserve(cr);
    }
    if (r.stroke.visible() && r.line_width > 0) {
      set_colour(cr, r.stroke);
      cairo_set_line_width(cr, r.line_width);
      cairo_stroke_preserve(cr);
    }
    // Drops the path kept above; otherwise the next primitive would be added to it and this
    // rectangle drawn again.
    cairo_new_path(cr);
  }
  void operator()(const song::Line& l) const {
    // Thin lines on pixel centres, so that they stay sharp.
    const auto crisp = [&l](double v) { return l.width <= 1 ? std::floor(v) + 0.5 : v; };
    // Only the coordinate that stays constant is snapped: a vertical line of width 1 at x 10.3
    // moves to 10.5 and covers the pixel column from 10 to 11 exactly, while its ends keep their
    // y. Slanted lines are left as they are.
    const bool vertical = l.x1 == l.x2, horizontal = l.y1 == l.y2;
    cairo_move_to(cr, vertical ? crisp(l.x1) : l.x1, horizontal ? crisp(l.y1) : l.y1);
    cairo_line_to(cr, vertical ? crisp(l.x2) : l.x2, horizontal ? crisp(l.y2) : l.y2);
    set_colour(cr, l.colour);
    cairo_set_line_width(cr, l.width);
    if (l.dash > 0) cairo_set_dash(cr, &l.dash, 1, 0);
    cairo_stroke(cr);
    // The dash is part of the context's state, so it is cleared here to keep later outlines solid.
    cairo_set_dash(cr, nullptr, 0, 0);
  }
  void operator()(const song::Text& t) const {
    cairo_select_font_face(cr, list.font.c_str(), CAIRO_FONT_SLANT_NORMAL,
                           t.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, t.size);
    cairo_text_extents_t ext;
    // Measured after face and size are set, as the result depends on both. With an advance of 40
    // and x at 100, middle starts the text at 80 and end at 60; y is the baseline in every case.
    cairo_text_extents(cr, t.text.c_str(), &ext);
    double x = t.x;
    if (t.anchor == song::Anchor::middle) x -= ext.x_advance / 2;
    if (t.anchor == song::Anchor::end) x -= ext.x_advance;
    set_colour(cr, t.colour);
    cairo_move_to(cr, x, t.y);
    cairo_show_text(cr, t.text.c_str());
  }
};

// The background goes first and the items follow in list order, so later items cover earlier ones.
void draw(cairo_t* cr, const song::DisplayList& list) {
  set_colour(cr, list.background);
  cairo_paint(cr);
  for (const song::Primitive& p : list.items) std::visit(Draw{cr, list}, p);
}

// Write callback for cairo, which may deliver a file in several pieces; `closure` must point to
// the vector that collects them.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  auto& out = *static_cast<std::vector<std::uint8_t>*>(closure);
  out.insert(out.end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

// The picture as the bytes of a file of `kind` (png, svg or json); an error
// message in `error` when cairo fails.
std::vector<std::uint8_t> picture(const song::DisplayList& list, const std::string& kind, std::string& error) {
  std::vector<std::uint8_t> bytes;
  // JSON needs no surface and leaves `error` untouched.
  if (kind == "json") {
    const std::string text = song::to_json(list) + "\n";
    return {text.begin(), text.end()};
  }
  // The width is cut and the height rounded up, so 1600.7 by 300.2 gives 1600 by 301; roll()
  // reports the size by the same rule.
  const int w = static_cast<int>(list.width), h = static_cast<int>(std::ceil(list.height));
  cairo_surface_t* surface = kind == "svg" ? cairo_svg_surface_create_for_stream(append, &bytes, w, h)
                                           : cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (kind == "svg") cairo_svg_surface_set_document_unit(surface, CAIRO_SVG_UNIT_PX);
  cairo_t* cr = cairo_create(surface);
  draw(cr, list);
  cairo_destroy(cr);
  cairo_status_t status = cairo_surface_status(surface);
  // An image surface holds only pixels, so the PNG is encoded here, before the surface is
  // finished.
  if (status == CAIRO_STATUS_SUCCESS && kind == "png") status = cairo_surface_write_to_png_stream(surface, append, &bytes);
  cairo_surface_finish(surface);
  // Finishing completes the SVG stream, so its write errors may show only now. An earlier error is
  // kept, and the status has to be read before the surface is destroyed.
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  // The font caches of cairo and fontconfig, which live until exit otherwise.
  cairo_debug_reset_static_data();
  // Comes after cairo's own reset, because cairo's font caches can hold fontconfig objects.
  FcFini();
  // On failure the returned bytes may be incomplete, so callers must look at `error` first.
  if (status != CAIRO_STATUS_SUCCESS) error = cairo_status_to_string(status);
  return bytes;
}

// Checks what it can before loading the song, then builds the roll, encodes it in memory and
// writes it. Each failure leaves through fail_command.
void roll(const RollOptions& o) {
  // Equal times are refused too, as the window would be empty; without --to this check is skipped.
  if (o.to > 0 && o.to <= o.from) fail_command("--to must be later than --from", kExitUsage);
  std::string kind = o.svg ? "svg" : "png";
  // --svg wins over the extension; an extension not matched here, or none, leaves PNG.
  if (!o.svg && !o.output.empty()) {
    const std::string ext = std::filesystem::path(o.output).extension().string();
    if (ext == ".svg" || ext == ".SVG") kind = "svg";
    if (ext == ".json" || ext == ".JSON") kind = "json";
  }
  // The default name takes the extension of the chosen kind, so --svg alone gives .svg; JSON is
  // reached only through -o.
  const std::string out_path =
      o.output.empty() ? output_named_after(o.file, "." + kind) : o.output;
  // Refused before the playback, as write_output_file would refuse it after
  // (once the song is read, as one of the inputs too).
  const auto refuse = [&] {
    const std::string refused = io::OutputFile::refusal(out_path, {.force = o.force, .inputs = {}});
    if (!refused.empty()) fail_command(out_path + ": " + refused, kExitBadInput);
  };
  refuse();

  PlaybackOptions p;
  p.file = o.file;
  p.sequence = o.sequence;
  p.channel = o.channel;
  p.max_size = o.max_size;
  const LoadedMusic music = load_music(p);
  refuse();

  song::RollRequest request;
  request.sequence = music.sequence;
  request.channel = static_cast<std::uint8_t>(music.channel);
  // With an arrangement, the sequence number the user gave travels as arrangement_sequence, while
  // `sequence` holds the one from the loaded music. The request points into `music`, which must
  // stay alive while the roll is made.
  request.top_line = !music.arrangement.empty();
  if (request.top_line) {
    request.arrangement = &music.arrangement;
    request.arrangement_sequence = o.sequence;
  }
  request.from = o.from;
  request.to = o.to;
  request.width = o.width;
  request.what = std::filesystem::path(o.file).filename().string();
  song::Roll roll;
  try {
    roll = song::make_roll(*music.model, request);
  } catch (const song::SongError& e) {
    // A bad window comes from the options and counts as a usage error; other song errors are
    // blamed on the input file.
    if (e.kind == song::SongError::Kind::kWindow) fail_command(e.what(), kExitUsage);
    fail_command(o.file + ": " + e.what(), kExitBadInput);
  }
  const song::RollModel& model = roll.model;
  const song::DisplayList& list = roll.picture;

  // The whole picture is encoded before anything is written, so a cairo failure leaves no partial
  // file.
  std::string error;
  const std::vector<std::uint8_t> bytes = picture(list, kind, error);
  if (!error.empty()) fail_command(out_path + ": " + error, kExitBadInput);
  write_output_file(out_path, bytes, o.force);
  if (quiet()) return;
  // The times printed are the model's, since the option for the end may be 0.
  std::cout << out_path << ": " << static_cast<int>(list.width) << "x" << static_cast<int>(std::ceil(list.height))
            << " " << (kind == "json" ? "display list" : kind == "svg" ? "SVG" : "PNG") << ", " << clock_text(model.from)
            << " to " << clock_text(model.to) << ", " << song::roll_counts(model) << "\n";
}

}  // namespace

void add_roll_command(CLI::App& app) {
  // Shared with the callback, because parsing fills the options and runs the callback after this
  // function has returned.
  auto o = std::make_shared<RollOptions>();
  CLI::App* cmd = app.add_subcommand("roll", kRollDescription);
  cmd->add_option("FILE", o->file, "XMID or Standard MIDI file")->required();
  cmd->add_option("-s,--sequence", o->sequence, "Sequence number in the file (from 0)")
      ->capture_default_str()
      ->check(whole_number_in(0, 65535));
  add_channel_option(*cmd, o->channel);
  cmd->add_option("-o,--output", o->output,
                  "Picture file: .png, .svg, or .json for the display list (default: FILE's base name with .png, here)");
  cmd->add_option("--from", o->from, "Seconds into the playback where the picture starts")
      ->capture_default_str()
      ->check(number_in(0.0, 86'400.0, "seconds"));
  // The lower limit of 0.01 keeps 0 free to mean that no end was given.
  cmd->add_option("--to", o->to, "Seconds into the playback where it ends (default: the end of the sequence)")
      ->check(number_in(0.01, 86'400.0, "seconds"));
  cmd->add_option("--width", o->width, "Width of the picture in pixels, 200 to 20000")
      ->capture_default_str()
      ->check(number_in(200, 20'000, "pixels"));
  cmd->add_flag("--svg", o->svg, "SVG whatever the output's extension");
  cmd->add_flag("--force", o->force, "Overwrite an existing output file");
  add_max_size_option(*cmd, o->max_size);
  cmd->callback([o] { roll(*o); });
}

}  // namespace spkdrv::cli
