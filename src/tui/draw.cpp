/*
 * Paints one whole frame of the interface from the app's state into the cell buffer. draw_tui
 * splits the buffer into header, body and footer, hands the body to the current screen's drawing
 * function, and puts a pending dialog on top last. The screens build vectors of styled lines, wrap
 * or truncate them, and pass them to shared helpers that clip to a rectangle. Some also write back
 * to the app what only the layout knows, such as scroll limits and rows per page. Nothing here
 * blanks the buffer apart from the dialog's own rectangle, so a frame has to start from a blank
 * one.
 */
#include "tui/draw.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "settings/placeholder.hpp"
#include "settings/ui_texts.hpp"
#include "settings/voice.hpp"
#include "setup/wizard/screen.hpp"
#include "tui/home_art.hpp"
#include "util/named_rows.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::tui {

namespace {

namespace c = colour;
using settings::fill_placeholder;
using settings::UiText;

constexpr std::string_view kVersion = "0.5.0";

// Leaves the background unset, so text drawn with it sits on the console's own background colour.
Style fg(Colour colour, bool bold = false) { return Style{colour, std::nullopt, bold}; }
const Style kDefault{};
const Style kHighlight{c::kBlack, c::kCyan, true};

// Saturates at 65535 instead of wrapping: a plain cast would turn 70000 into 4464, which could
// land inside the buffer.
std::uint16_t u16(std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 0xFFFF)); }
// Subtraction that stops at zero. Layout code takes borders and bars off sizes that may already be
// smaller: sub(3, 5) is 0, where an unsigned wrap would give 65534.
std::uint16_t sub(std::uint16_t a, std::uint16_t b) { return a > b ? static_cast<std::uint16_t>(a - b) : 0; }

// The first line to show when the last of `lines` sits on the bottom row of `rows`.
std::uint16_t scroll_limit(std::size_t lines, std::size_t rows) { return u16(lines > rows ? lines - rows : 0); }

// A piece of a line: text and its style.
struct Span {
  std::string text;
  Style style;
};
using Line = std::vector<Span>;

// Measures with the same per-character widths that CellBuffer::put advances by, so centring agrees
// with what is drawn.
std::size_t line_columns(const Line& line) {
  std::size_t n = 0;
  for (const Span& s : line) n += text_columns(s.text);
  return n;
}

void draw_line(CellBuffer& buf, std::uint16_t x, std::uint16_t y, std::uint16_t right, const Line& line) {
  // Each piece starts where put says the previous one ended, so pieces need no column arithmetic
  // of their own and share one right limit.
  for (const Span& s : line) x = buf.put(x, y, s.text, s.style, right);
}

// Pads by character count, not by columns, and never shortens: text already at or over `chars`
// comes back unchanged. A caller that needs a fixed field has to truncate first, to one less than
// the field if a blank must follow.
std::string pad(std::string_view text, std::size_t chars) {
  std::string out(text);
  const std::size_t n = util::char_count(util::lossy_utf8(text));
  if (n < chars) out.append(chars - n, ' ');
  return out;
}

// The rounded box; title in the top border at the left, footer in the bottom border at the right.
void draw_box(CellBuffer& buf, Rect r, Style border, std::string_view title, Style title_style,
              std::string_view footer = {}, Style footer_style = {}) {
  if (r.width == 0 || r.height == 0) return;
  // `right` is exclusive, but `bottom` is the row of the lower border itself, so the loop for the
  // sides stops before it. A box 10 high at y 3 has its bottom at 12.
  const std::uint16_t right = r.right(), bottom = sub(r.bottom(), 1);
  for (std::uint16_t x = r.x; x < right; ++x) {
    const bool first = x == r.x, last = x + 1 == right;
    buf.put(x, r.y, first ? "╭" : last ? "╮" : "─", border);
    // With a height of 1 both borders would fall on the same row; the top one is kept and its
    // corners aren't overwritten.
    if (r.height > 1) buf.put(x, bottom, first ? "╰" : last ? "╯" : "─", border);
  }
  for (std::uint16_t y = static_cast<std::uint16_t>(r.y + 1); y < bottom; ++y) {
    buf.put(r.x, y, "│", border);
    if (r.width > 1) buf.put(sub(right, 1), y, "│", border);
  }
  // The title is written over the finished border and clipped one column before the corner, so a
  // long title leaves the corner standing.
  if (r.width > 2) buf.put(static_cast<std::uint16_t>(r.x + 1), r.y, title, title_style, sub(right, 1));
  if (!footer.empty() && r.width > 2 && r.height > 1) {
    const std::size_t w = text_columns(footer);
    // Right-aligned against the corner: in a box 20 wide at x 0, a footer of 6 columns starts at
    // 13 and ends at 18, with the corner at 19. A footer too wide to fit between the corners
    // starts after the left one and is clipped instead.
    const std::uint16_t x = w + 1 >= r.width ? static_cast<std::uint16_t>(r.x + 1) : u16(right - 1 - w);
    buf.put(x, bottom, footer, footer_style, sub(right, 1));
  }
}

void panel_block(CellBuffer& buf, Rect r, std::string_view title) {
  draw_box(buf, r, fg(c::kDarkGray), title, kDefault);
}
void focus_block(CellBuffer& buf, Rect r, std::string_view title, bool focused) {
  const Style s = fg(focused ? c::kCyan : c::kDarkGray);
  draw_box(buf, r, s, title, s);
}
void list_block(CellBuffer& buf, Rect r, std::string_view title, std::string_view footer, bool focused) {
  const Style s = fg(focused ? c::kCyan : c::kDarkGray);
  draw_box(buf, r, s, title, s, footer, fg(c::kDarkGray));
}

Line label_line(std::string_view label, std::string_view value) {
  // A label of up to 8 characters leaves a blank before its value; one over 9 isn't cut and pushes
  // the value to the right.
  return {{pad(label, 9), fg(c::kDarkGray)}, {std::string(value), kDefault}};
}

// Lines drawn top-down from the area's top-left, clipped by the area.
void draw_lines(CellBuffer& buf, Rect area, const std::vector<Line>& lines, std::size_t first = 0) {
  // Line `first` lands on the area's top row. A `first` past the last line draws nothing.
  for (std::size_t i = first; i < lines.size() && i - first < area.height; ++i)
    draw_line(buf, area.x, u16(area.y + i - first), area.right(), lines[i]);
}

// Word wrapping that keeps leading spaces; a word longer than the width is cut.
std::vector<std::string> wrap(std::string_view text, std::uint16_t width) {
  std::vector<std::string> out;
  // A zero width can't hold a character, so no rows come back at all and a collapsed panel has
  // nothing to draw.
  if (width == 0) return out;
  std::size_t start = 0;
  // The `<=` keeps the empty paragraph after a final line break: "a\n" gives two rows, the second
  // empty, and an empty text gives one empty row. wrap_line depends on that to keep blank lines.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view para = text.substr(start, end - start);
    std::string line;
    std::size_t cols = 0;
    std::size_t pos = 0;
    bool leading = true;
    // A blank goes between two words of a row, never after the leading spaces: they are the
    // row's own text, and a blank there would indent it one column more than written.
    bool after_word = false;
    while (pos < para.size()) {
      std::size_t word_end = para.find(' ', pos);
      if (leading && word_end == pos) {  // leading spaces kept as they are
        line += ' ';
        ++cols;
        ++pos;
        // An indent as wide as the panel fills a row by itself. Cutting it here keeps `cols` below
        // the width when the first word is placed.
        if (cols >= width) {
          out.push_back(std::move(line));
          line.clear();
          cols = 0;
        }
        continue;
      }
      leading = false;
      if (word_end == std::string_view::npos) word_end = para.size();
      std::string_view word = para.substr(pos, word_end - pos);
      std::size_t wc = text_columns(word);
      // The blank is charged to the word that follows it, and only on a row that already holds
      // something. At width 10, "hello" and "world" need 5 + 1 + 5 = 11, so the row is pushed
      // without a trailing blank and "world" opens the next.
      const bool gap = after_word && cols > 0;
      if (cols > 0 && cols + (gap ? 1 : 0) + wc > width) {
        out.push_back(std::move(line));
        line.clear();
        cols = 0;
      } else if (gap) {
        line += ' ';
        ++cols;
      }
      after_word = true;
      // `cols` is 0 here, because a word wider than the row has already forced a break above if
      // anything stood on it. At width 4, "abcdefghij" yields the rows "abcd" and "efgh", and "ij"
      // stays on the open line, where the next word may join it.
      while (wc > width) {  // a word wider than the panel, cut at the width
        std::size_t cut = 0, used = 0;
        std::size_t p = 0;
        while (p < word.size()) {
          std::size_t q = p;
          char32_t cp = util::next_code_point(word, q);
          if (used + static_cast<std::size_t>(char_columns(cp)) > width - cols) break;
          used += static_cast<std::size_t>(char_columns(cp));
          p = q;
          cut = p;
        }
        // Not even one character fits, as with a two-column character in a one-column panel.
        // Leaving the loop keeps it from going round forever; the rest of the word then goes on
        // the line uncut.
        if (cut == 0) break;
        line.append(word.substr(0, cut));
        out.push_back(std::move(line));
        line.clear();
        cols = 0;
        word = word.substr(cut);
        wc = text_columns(word);
      }
      line.append(word);
      cols += wc;
      // Steps over the one space that ended the word. At the end of the paragraph there is none to
      // step over, and `pos` reaching its size ends the loop.
      pos = word_end < para.size() ? word_end + 1 : word_end;
      // Several blanks between words collapse into one break opportunity each.
    }
    out.push_back(std::move(line));
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

// A line of styled pieces word-wrapped at the width, each character keeping its piece's style.
// Wrapping only drops the blanks where it breaks, so the rows are matched back to the line in order.
std::vector<Line> wrap_line(const Line& line, std::uint16_t width) {
  std::string text;
  std::vector<std::pair<std::size_t, const Style*>> starts;  // byte offset where each piece begins
  for (const Span& span : line) {
    // Offsets count bytes after visible_text, not bytes of the piece: a one-byte control grows
    // into a three-byte U+FFFD. They are therefore read from the growing string. The style
    // pointers point into `line`, which outlives them.
    starts.emplace_back(text.size(), &span.style);
    // Line breaks inside a piece turn into placeholders too, so wrap sees a single paragraph and
    // breaks it by width alone.
    text += visible_text(span.text);
  }
  auto style_at = [&](std::size_t offset) {
    const Style* style = &kDefault;
    // The last piece that starts at or before the offset wins. With pieces at 0 and 4, offset 3
    // takes the first style and offset 4 the second; an empty piece shares its start with the next
    // one and loses to it.
    for (const auto& [start, s] : starts)
      if (start <= offset) style = s;
    return *style;
  };
  std::vector<Line> out;
  // Carried over from row to row and never reset: each row resumes the search where the last one
  // stopped. For "ab cd" at width 2, the second row begins with `pos` at 2, passes the dropped
  // blank and matches "c" at 3.
  std::size_t pos = 0;
  for (const std::string& row : wrap(text, width)) {
    Line wrapped;
    std::size_t r = 0;
    while (r < row.size()) {
      std::size_t next = r;
      util::next_code_point(row, next);
      const std::string_view ch(row.data() + r, next - r);
      while (pos < text.size() && text.compare(pos, ch.size(), ch) != 0) ++pos;  // a blank dropped at a break
      const Style style = style_at(pos);
      // Neighbouring characters of equal style are merged, so a row holds one piece per run of
      // style instead of one per character.
      if (wrapped.empty() || !(wrapped.back().style == style))
        wrapped.push_back({std::string(ch), style});
      else
        wrapped.back().text += ch;
      pos += ch.size();
      r = next;
    }
    out.push_back(std::move(wrapped));
  }
  return out;
}

// Each line is wrapped by itself, so two lines never flow together. An empty line stays as one
// empty row; a zero width drops them all.
std::vector<Line> wrap_lines(const std::vector<Line>& lines, std::uint16_t width) {
  std::vector<Line> out;
  for (const Line& line : lines) {
    std::vector<Line> rows = wrap_line(line, width);
    out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  return out;
}

// Stored text for a wrapped panel: its line breaks (LF or CRLF) kept as breaks, every other
// control made visible.
std::string visible_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // One CR is taken off, and only where an LF follows: "a\r\nb" becomes "a\nb". A CR inside a
    // line or at the very end of the text goes through visible_text and shows as a placeholder.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out += visible_text(line);
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// The list highlight: "> " before the cursor row, black on cyan, bold; every other row indented.
void draw_list(CellBuffer& buf, Rect area, const std::vector<Line>& rows, std::optional<std::size_t> selected) {
  if (area.height == 0 || area.width == 0) return;
  std::size_t first = 0;
  // Scrolls just enough to put the cursor row at the bottom: with 10 rows of height and row 12
  // selected, the first row shown is 3. No scroll position is kept, so it is worked out again for
  // each frame.
  if (selected && *selected >= area.height) first = *selected + 1 - area.height;
  for (std::size_t i = first; i < rows.size() && i - first < area.height; ++i) {
    const std::uint16_t y = u16(area.y + i - first);
    if (selected) {
      const bool on = i == *selected;
      if (on) {
        // The whole row is styled first, so the bar reaches the right edge even where the text is
        // short. The pieces then take the highlight in place of their own colours.
        buf.set_style(Rect{area.x, y, area.width, 1}, kHighlight);
        std::uint16_t x = buf.put(area.x, y, "> ", kHighlight, area.right());
        for (const Span& s : rows[i]) x = buf.put(x, y, s.text, kHighlight, area.right());
      } else {
        // Starts two columns in, level with the text after the "> " marker, so a row doesn't shift
        // sideways as the cursor passes over it.
        draw_line(buf, u16(area.x + 2), y, area.right(), rows[i]);
      }
    } else {
      draw_line(buf, area.x, y, area.right(), rows[i]);
    }
  }
}

// Pulls a selection that has outlived its rows back to the last one. An empty list has no cursor,
// and returning early also keeps rows - 1 from wrapping.
std::optional<std::size_t> cursor_row(std::uint64_t selected, std::size_t rows) {
  if (rows == 0) return std::nullopt;
  return std::min<std::uint64_t>(selected, rows - 1);
}

std::string_view t(const TuiApp& app, UiText which) { return settings::ui_text(app.language, which); }

UiText header_text(TuiScreen s) {
  // There is no default label, so a compiler that checks switches over enums can point out a
  // screen added without a header. The return after the switch serves values outside the enum.
  switch (s) {
    case TuiScreen::Home:
      return UiText::HomeHeader;
    case TuiScreen::Dashboard:
      return UiText::DashboardHeader;
    case TuiScreen::Detail:
      return UiText::DetailHeader;
    case TuiScreen::Session:
      return UiText::SessionHeader;
    case TuiScreen::Timeline:
      return UiText::TimelineHeader;
    case TuiScreen::Setup:
      return UiText::SetupHeader;
    case TuiScreen::Options:
      return UiText::OptionsHeader;
    case TuiScreen::Cloud:
      return UiText::CloudHeader;
    case TuiScreen::Help:
      return UiText::HelpHeader;
  }
  return UiText::HomeHeader;
}

UiText hint_text(const TuiApp& app) {
  switch (app.screen) {
    case TuiScreen::Home:
      return UiText::HomeHint;
    case TuiScreen::Dashboard:
      // The order decides: the two input modes come before the search text, because a query may
      // already stand while it is being edited, and only a blank query lets the tab choose the
      // hint.
      if (app.mode == DashboardMode::Filter) return UiText::FilterHint;
      if (app.mode == DashboardMode::SearchInput) return UiText::SearchInputHint;
      if (!util::is_blank(app.search_text)) return UiText::SearchResultsHint;
      if (app.tab == DashboardTab::Sessions) return UiText::SessionsHint;
      if (app.tab == DashboardTab::Prompts) return UiText::PromptsHint;
      return UiText::ObservationsHint;
    case TuiScreen::Detail:
      return UiText::DetailHint;
    case TuiScreen::Session:
      return UiText::SessionHint;
    case TuiScreen::Timeline:
      return UiText::TimelineHint;
    case TuiScreen::Setup:
      return UiText::SetupHint;
    case TuiScreen::Options:
      return UiText::OptionsHint;
    case TuiScreen::Cloud:
      return UiText::CloudHint;
    case TuiScreen::Help:
      return UiText::HelpHint;
  }
  return UiText::HomeHint;
}

// ---- Home ----

// The gradient down the Home picture, top to bottom.
constexpr Colour kHomeGradient[5] = {rgb(180, 190, 254), rgb(137, 180, 250), rgb(116, 199, 236), rgb(137, 220, 235),
                                     rgb(148, 226, 213)};

// Has two layouts for the same menu rows: the picture beside the menu when the body is both tall
// and wide enough, otherwise a boxed title above rows centred one by one.
void draw_home(CellBuffer& buf, Rect body, const TuiApp& app) {
  std::size_t label_chars = 0;
  // Labels come in the app's language, so the longest one is measured for each frame instead of
  // being a constant.
  for (const HomeRow& row : HOME_MENU) label_chars = std::max(label_chars, util::char_count(t(app, row.label)));
  std::vector<Line> rows;
  for (std::size_t i = 0; i < std::size(HOME_MENU); ++i) {
    const bool on = i == app.menu_selected;
    // The mark and the blank that replaces it are one character each, and labels are padded to one
    // length, so moving the selection changes the mark and colour but not the layout.
    rows.push_back({{std::string(on ? "▸" : " ") + " " + pad(t(app, HOME_MENU[i].label), label_chars),
                     on ? fg(c::kCyan, true) : fg(c::kGray)}});
  }

  // The wide layout: the picture, ten columns, then the full menu with its heading and version.
  std::vector<Line> menu = {{{"  ACTIONS", fg(c::kDarkGray)}}, {}};
  menu.insert(menu.end(), rows.begin(), rows.end());
  menu.emplace_back();
  menu.push_back({{"  velto " + std::string(kVersion), fg(c::kDarkGray)}});
  std::size_t menu_width = 0;
  for (const Line& l : menu) menu_width = std::max(menu_width, line_columns(l));
  // Built from the measured menu, so longer labels raise the width at which the picture appears: a
  // 20-column menu beside a 40-column picture would need 70.
  const std::size_t wide_width = menu_width + kHomeArtColumns + 10;
  if (body.height >= kHomeArtRows && body.width >= wide_width) {
    const std::uint16_t left = u16(body.x + (body.width - wide_width) / 2);
    const std::uint16_t top = u16(body.y + (body.height - kHomeArtRows) / 2);
    // The row number is scaled to the five colours: in a picture of 20 rows, row 7 gives 35 / 20 =
    // 1, the second colour. The min keeps the index within the array.
    for (std::size_t i = 0; i < kHomeArtRows; ++i)
      buf.put(left, u16(top + i), HOME_ART[i], fg(kHomeGradient[std::min<std::size_t>(5 * i / kHomeArtRows, 4)]),
              u16(left + kHomeArtColumns));
    const std::uint16_t menu_left = u16(left + kHomeArtColumns + 10);
    const std::uint16_t menu_top = u16(top + (kHomeArtRows - menu.size()) / 2);
    draw_lines(buf, Rect{menu_left, menu_top, u16(menu_width), u16(std::min<std::size_t>(menu.size(), body.height))},
               menu);
    return;
  }

  std::size_t box_width = 5;
  for (const Line& r : rows) box_width = std::max(box_width, line_columns(r));
  std::vector<Line> lines;
  // A body under 11 rows gets the menu alone, without the box and its blank line, so the little
  // height there is goes to the choices.
  if (body.height >= 7 + 3 + 1) {
    std::string box = settings::draw_double_box(u16(box_width), "VELTO");
    std::size_t s = 0;
    while (s <= box.size()) {
      std::size_t e = box.find('\n', s);
      if (e == std::string::npos) e = box.size();
      // Empty lines in the box text are skipped; each of the others becomes a line of its own, to
      // be centred with the menu rows.
      if (e > s) lines.push_back({{box.substr(s, e - s), fg(c::kCyan)}});
      s = e + 1;
    }
    lines.emplace_back();
  }
  lines.insert(lines.end(), rows.begin(), rows.end());
  const std::uint16_t height = u16(std::min<std::size_t>(lines.size(), body.height));
  const std::uint16_t top = u16(body.y + (body.height - height) / 2);
  for (std::size_t i = 0; i < height; ++i) {
    // Each line is centred by its own width; the menu rows were padded to one length and so stay
    // aligned. A line wider than the body starts at its left edge and is clipped at the right.
    const std::size_t w = line_columns(lines[i]);
    const std::uint16_t x = u16(body.x + (w < body.width ? (body.width - w) / 2 : 0));
    draw_line(buf, x, u16(top + i), body.right(), lines[i]);
  }
}

// ---- Dashboard ----

std::string card_value(std::int64_t shown, std::int64_t total) {
  // Equal numbers are shown once; 12 shown out of 40 reads "12 / 40".
  if (shown == total) return std::to_string(shown);
  return std::to_string(shown) + " / " + std::to_string(total);
}

void draw_count_card(CellBuffer& buf, Rect area, std::string_view label, const std::string& value, bool selected) {
  focus_block(buf, area, label, selected);
  const Rect in = area.inner();
  if (in.height == 0) return;
  const std::size_t w = text_columns(value);
  // Centred inside the border: 7 columns in 20 start 6 in. A value wider than the card starts at
  // the left edge and is clipped, as the unsigned subtraction would wrap.
  const std::uint16_t x = u16(in.x + (w < in.width ? (in.width - w) / 2 : 0));
  buf.put(x, in.y, value, fg(selected ? c::kCyan : c::kGray, true), in.right());
}

std::string id_mark(std::int64_t id) { return std::string("#").append(std::to_string(id)); }

// The width of the widest "#id" of the rows: the id columns grow to it, so that a long id is
// never run into the column after it.
template <typename Rows>
std::size_t widest_id(const Rows& rows) {
  // The mark is plain ASCII, so its byte size is also its width. No rows give 0, which the
  // callers' minimum of 5 covers.
  std::size_t widest = 0;
  for (const auto& row : rows) widest = std::max(widest, id_mark(row.id).size());
  return widest;
}

std::vector<Line> memory_rows(const std::vector<store::Observation>& memories) {
  std::vector<Line> rows;
  rows.reserve(memories.size());
  // The added 1 is the blank before the type: with #12345 as the widest mark the field is 7.
  // Shorter ids share a field of at least 5, so the columns don't move for small changes.
  const std::size_t id_width = std::max<std::size_t>(5, widest_id(memories) + 1);
  for (const store::Observation& o : memories)
    rows.push_back({{pad(id_mark(o.id), id_width), fg(c::kDarkGray)},
                    {pad(truncate_to_width(o.type, 11), 12), fg(c::kMagenta)},
                    {truncate_to_width(o.title, 54) + "  ", kDefault},
                    {std::string("[").append(o.project.value_or("global")).append("]"), fg(c::kDarkGray)}});
  return rows;
}

void draw_memory_list(CellBuffer& buf, Rect area, std::string_view title, std::string_view footer, bool focused,
                      const TuiApp& app, const std::vector<store::Observation>& memories, std::uint64_t selected) {
  list_block(buf, area, title, footer, focused);
  const Rect in = area.inner();
  // The message for an empty list goes through draw_list without a cursor, so it is neither
  // highlighted nor indented.
  if (memories.empty()) {
    draw_list(buf, in, {{{std::string(t(app, UiText::NoObservations)), fg(c::kDarkGray)}}}, std::nullopt);
    return;
  }
  draw_list(buf, in, memory_rows(memories), cursor_row(selected, memories.size()));
}

void draw_welcome(CellBuffer& buf, Rect body, const TuiApp& app) {
  panel_block(buf, body, t(app, UiText::DashboardPanel));
  const Rect in = body.inner();
  std::vector<Line> lines = {{},
                             {{settings::voice_nothing_to_look_after(app.voice_language), fg(c::kCyan, true)}},
                             {{std::string(t(app, UiText::WelcomeNote)), fg(c::kDarkGray)}},
                             {{std::string(t(app, UiText::WelcomeHint)), fg(c::kDarkGray)}}};
  // Cutting the line count to the inner height keeps the centring below from going under zero; a
  // low panel loses the last lines first.
  const std::uint16_t h = std::min<std::uint16_t>(4, in.height);
  const std::uint16_t top = u16(in.y + (in.height - h) / 2);
  for (std::uint16_t i = 0; i < h; ++i) {
    const std::size_t w = line_columns(lines[i]);
    draw_line(buf, u16(in.x + (w < in.width ? (in.width - w) / 2 : 0)), u16(top + i), in.right(), lines[i]);
  }
}

void draw_dashboard(Frame& frame, Rect body, TuiApp& app) {
  CellBuffer& buf = frame.buffer;
  // All three tests have to hold: a store with sessions but no observations still gets the full
  // dashboard, and so does one whose rows are loaded while the count reads zero.
  if (app.counts.observations <= 0 && app.observations.empty() && app.sessions.empty()) {
    draw_welcome(buf, body, app);
    return;
  }
  std::uint16_t top_height = 5;
  // The filter panel needs a row per project plus two borders, so the strip grows in this mode, up
  // to half the body: in a body of 30 rows, 12 projects take 14 rows and 40 projects are held at
  // 15.
  if (app.mode == DashboardMode::Filter)
    top_height =
        std::min<std::uint16_t>(std::max<std::uint16_t>(u16(app.counts.projects.size() + 2), 5), u16(body.height / 2));
  // A body lower than the cards gives them all its height; the search line and the list then come
  // out with zero height and draw nothing.
  top_height = std::min(top_height, body.height);
  const Rect top{body.x, body.y, body.width, top_height};
  const Rect search{body.x, u16(body.y + top_height), body.width,
                    body.height > top_height ? std::uint16_t{1} : std::uint16_t{0}};
  // In a body of 30 rows with cards of 5, the search line is row 5 and the list takes the 24 rows
  // from row 6 on. sub covers a body that ends with the cards.
  const Rect list{body.x, u16(search.y + search.height), body.width, sub(body.height, u16(top_height + 1))};

  const std::uint16_t quarter = u16(body.width / 4);
  auto column = [&](int i) {
    // The last column takes what the division leaves over: 83 columns make three cards of 20 and a
    // filter panel of 23.
    const std::uint16_t x = u16(body.x + quarter * i);
    return Rect{x, top.y, i == 3 ? u16(body.right() - x) : quarter, top.height};
  };
  // The card of the open tab is lit together with the list below it, and both go dark in the
  // filter and search modes.
  const bool in_list = app.mode == DashboardMode::List;
  draw_count_card(buf, column(0), t(app, UiText::ObservationsCard),
                  card_value(app.observation_total, app.counts.observations),
                  in_list && app.tab == DashboardTab::Observations);
  draw_count_card(buf, column(1), t(app, UiText::SessionsCard), card_value(app.session_total, app.counts.sessions),
                  in_list && app.tab == DashboardTab::Sessions);
  draw_count_card(buf, column(2), t(app, UiText::PromptsCard), card_value(app.prompt_total, app.counts.prompts),
                  in_list && app.tab == DashboardTab::Prompts);

  const bool searching = !util::is_blank(app.search_text);
  // Each ticked project counts as one filter and a query as one more: two projects and a search
  // make 3.
  const std::size_t filters = app.project_filter.size() + (searching ? 1 : 0);
  const std::string filter_title =
      filters > 0 ? settings::fill_placeholder_count(t(app, UiText::FiltersCount), "count", filters)
                  : std::string(t(app, UiText::Filters));
  const Rect filter = column(3);
  focus_block(buf, filter, filter_title, app.mode == DashboardMode::Filter);
  {
    const Rect in = filter.inner();
    if (app.counts.projects.empty()) {
      draw_lines(buf, in, {{{std::string(t(app, UiText::NoProjects)), fg(c::kDarkGray)}}});
    } else {
      std::vector<Line> rows;
      for (const std::string& name : app.counts.projects) {
        const bool ticked =
            std::find(app.project_filter.begin(), app.project_filter.end(), name) != app.project_filter.end();
        rows.push_back(
            {{std::string("[") + (ticked ? "✓" : " ") + "] " + name, ticked ? fg(c::kCyan, true) : fg(c::kGray)}});
      }
      // The cursor exists in filter mode alone; otherwise the projects are shown from the first.
      // Scrolling works as in draw_list, but these rows have no marker column: the tick boxes stay
      // where they are and the cursor shows by colour.
      std::optional<std::size_t> cursor;
      if (app.mode == DashboardMode::Filter) cursor = cursor_row(app.filter_selected, rows.size());
      std::size_t first = cursor && *cursor >= in.height ? *cursor + 1 - in.height : 0;
      for (std::size_t i = first; i < rows.size() && i - first < in.height; ++i) {
        const std::uint16_t y = u16(in.y + i - first);
        if (cursor && i == *cursor) {
          const Style s{c::kBlack, c::kCyan, false};
          buf.set_style(Rect{in.x, y, in.width, 1}, s);
          buf.put(in.x, y, rows[i][0].text, s, in.right());
        } else {
          draw_line(buf, in.x, y, in.right(), rows[i]);
        }
      }
    }
  }

  if (search.height > 0) {
    const bool typing = app.mode == DashboardMode::SearchInput;
    std::uint16_t x = buf.put(search.x, search.y, " / ", fg(typing ? c::kCyan : c::kDarkGray), search.right());
    // Three columns go to the slash and its blanks, and one stays free at the right so the cursor
    // has a cell after a full line: 80 columns leave 76 for the query, and the cursor stops at
    // column 79.
    const std::size_t room = search.width >= 4 ? search.width - 4u : 0u;
    // While typing, even an empty query takes the place of the placeholder text, so the cursor
    // doesn't stand on top of it.
    if (typing || !app.search_text.empty())
      buf.put(x, search.y, truncate_to_width(app.search_text, room), fg(typing ? c::kWhite : c::kGray, true),
              search.right());
    else
      buf.put(x, search.y, t(app, UiText::SearchPlaceholder), fg(c::kDarkGray), search.right());
    if (typing) {
      const std::size_t col = search.x + 3 + std::min(util::char_count(util::lossy_utf8(app.search_text)), room);
      // The search input is what asks for a cursor. draw_tui resets it at the start of each frame,
      // so it goes away as soon as typing ends.
      frame.cursor = std::pair{u16(std::min<std::size_t>(col, sub(buf.width(), 1))), search.y};
    }
  }

  // Two rows go to the borders. The page size kept on the app stays at 1 or more even when the
  // list is squeezed out, so paging by it still moves; `visible` may be 0, as it just decides
  // whether the position is shown.
  app.page_rows = std::max<std::uint64_t>(list.height > 2 ? list.height - 2u : 0u, 1);
  const std::uint64_t visible = list.height >= 2 ? list.height - 2u : 0u;
  std::string title(t(app, app.tab == DashboardTab::Observations ? UiText::ObservationsTab
                           : app.tab == DashboardTab::Sessions   ? UiText::SessionsTab
                                                                 : UiText::PromptsTab));
  // One project is named, several are only counted, and with none a blank is added so that
  // whatever follows keeps its distance from the tab's name.
  if (app.project_filter.size() == 1)
    title += fill_placeholder(t(app, UiText::InProject), "project", app.project_filter[0]);
  else if (app.project_filter.size() > 1)
    title += settings::fill_placeholder_count(t(app, UiText::InProjects), "count", app.project_filter.size());
  else
    title += ' ';
  // Added last, so the title reads as tab, then project, then query. The query is trimmed for
  // display only; the app's text stays as typed.
  if (searching) title += fill_placeholder(t(app, UiText::MatchingQuery), "query", util::trim(app.search_text));
  const bool focused = app.mode == DashboardMode::List;
  const Rect in = list.inner();
  switch (app.tab) {
    case DashboardTab::Observations:
      draw_memory_list(
          buf, list, title,
          position_text(app.language, app.observation_offset, app.observation_selected, visible, app.observation_total),
          focused, app, app.observations, app.observation_selected);
      break;
    case DashboardTab::Sessions: {
      list_block(buf, list, title,
                 position_text(app.language, app.session_offset, app.session_selected, visible, app.session_total),
                 focused);
      if (app.sessions.empty()) {
        draw_list(buf, in, {{{std::string(t(app, UiText::NoSessions)), fg(c::kDarkGray)}}}, std::nullopt);
        break;
      }
      std::vector<Line> rows;
      for (const memory::SessionSummary& s : app.sessions) {
        std::string count = std::to_string(s.observation_count);
        // Right-aligned in four columns: 37 gets two blanks in front, while 12345 is kept whole
        // and runs one column wider.
        if (count.size() < 4) count.insert(0, 4 - count.size(), ' ');
        rows.push_back({{pad(truncate_to_width(s.project, 15), 16), fg(c::kCyan)},
                        {pad(truncate_to_width(s.id, 23), 24) + " " + count, kDefault}});
      }
      draw_list(buf, in, rows, cursor_row(app.session_selected, rows.size()));
      break;
    }
    case DashboardTab::Prompts: {
      list_block(buf, list, title,
                 position_text(app.language, app.prompt_offset, app.prompt_selected, visible, app.prompt_total),
                 focused);
      if (app.prompts.empty()) {
        draw_list(buf, in, {{{std::string(t(app, UiText::NoPrompts)), fg(c::kDarkGray)}}}, std::nullopt);
        break;
      }
      // 22 covers the two borders, the two-column indent of draw_list and the 16-character project
      // field, with two columns to spare. A list 80 wide leaves 58 for the text.
      const std::size_t room = list.width >= 22 ? list.width - 22u : 0u;
      std::vector<Line> rows;
      for (const store::Prompt& p : app.prompts) {
        // A prompt has one row here, so its line breaks become blanks; put would show each of them
        // as a placeholder.
        std::string content = util::replace_all(p.content, "\n", " ");
        rows.push_back({{pad(truncate_to_width(p.project, 15), 16), fg(c::kCyan)},
                        {truncate_to_width(util::trim(content), room), kDefault}});
      }
      draw_list(buf, in, rows, cursor_row(app.prompt_selected, rows.size()));
      break;
    }
  }
}

// ---- Detail, Session, Timeline ----

void draw_notice(CellBuffer& buf, Rect body, const TuiApp& app, UiText title, UiText notice) {
  panel_block(buf, body, t(app, title));
  draw_lines(buf, body.inner(), {{{std::string(t(app, notice)), kDefault}}});
}

void draw_detail(CellBuffer& buf, Rect body, TuiApp& app) {
  if (!app.detail) return draw_notice(buf, body, app, UiText::DetailPanel, UiText::NoObservationSelected);
  const store::Observation& o = *app.detail;
  // Six facts and two borders make 8, and each caveat adds a row: two caveats give 10. A shorter
  // body goes to this panel entirely, which leaves the content panel without height.
  const std::uint16_t meta_height = std::min(u16(app.detail_caveats.size() + 8), body.height);
  const Rect meta{body.x, body.y, body.width, meta_height};
  const Rect content{body.x, u16(body.y + meta_height), body.width, sub(body.height, meta_height)};
  panel_block(buf, meta, " " + o.title + " ");
  std::vector<Line> lines = {label_line("ID", std::to_string(o.id)),
                             label_line(t(app, UiText::TypeLabel), o.type),
                             label_line(t(app, UiText::ProjectLabel), o.project.value_or("global")),
                             label_line(t(app, UiText::ScopeLabel), o.scope),
                             label_line(t(app, UiText::SessionLabel), o.session_id),
                             label_line(t(app, UiText::TopicLabel), o.topic_key.value_or("-"))};
  for (const relations::RelationCaveat& cv : app.detail_caveats)
    lines.push_back(
        {{pad(cv.kind == relations::CaveatKind::SupersededBy ? "superseded by" : "conflicts with", 10), fg(c::kYellow)},
         {std::string("#").append(std::to_string(cv.other_id)).append(" "), fg(c::kDarkGray)},
         {truncate_to_width(cv.other_title, 52), kDefault}});
  draw_lines(buf, meta.inner(), lines);
  panel_block(buf, content, t(app, UiText::ContentPanel));
  const Rect in = content.inner();
  // visible_lines goes first so that line breaks reach wrap as breaks, and other controls are
  // already placeholders when the words are measured.
  const std::vector<std::string> wrapped = wrap(visible_lines(o.content), in.width);
  // The limit depends on this frame's width and height, so it is renewed at each draw: 40 rows in
  // a panel of 15 give 25. The loop below starts at detail_scroll as it stands and draws nothing
  // if that is past the last row.
  app.detail_scroll_limit = scroll_limit(wrapped.size(), in.height);
  for (std::size_t i = app.detail_scroll, row = 0; i < wrapped.size() && row < in.height; ++i, ++row)
    buf.put(in.x, u16(in.y + row), wrapped[i], kDefault, in.right());
}

void draw_session(CellBuffer& buf, Rect body, TuiApp& app) {
  if (!app.session_view) return draw_notice(buf, body, app, UiText::SessionPanel, UiText::NoSessionSelected);
  const memory::SessionSummary& s = app.session_view->session;
  // 9 rows leave 7 inside the borders: three facts, a blank, the summary's heading, and two rows
  // of summary when nothing above wraps. This panel doesn't scroll, so draw_lines cuts the rest.
  const std::uint16_t facts_height = std::min<std::uint16_t>(9, body.height);
  const Rect facts{body.x, body.y, body.width, facts_height};
  const Rect list{body.x, u16(body.y + facts_height), body.width, sub(body.height, facts_height)};
  panel_block(buf, facts, " " + s.id + " ");
  std::vector<Line> lines = {
      label_line(t(app, UiText::ProjectLabel), s.project),
      label_line(t(app, UiText::StartedLabel), s.started_at),
      label_line(t(app, UiText::EndedLabel), s.ended_at ? *s.ended_at : std::string(t(app, UiText::SessionActive))),
      {},
      {{std::string(t(app, UiText::SummaryLabel)), fg(c::kCyan)}}};
  const Rect in = facts.inner();
  // Wrapped before the summary is added, because wrap_line would turn the summary's line breaks
  // into placeholders. The summary goes through visible_lines and wrap instead, which keep them.
  std::vector<Line> rows = wrap_lines(lines, in.width);
  const std::string summary = s.summary ? *s.summary : std::string(t(app, UiText::NoSummary));
  for (std::string& w : wrap(visible_lines(summary), in.width)) rows.push_back({{std::move(w), kDefault}});
  draw_lines(buf, in, rows);
  app.page_rows = std::max<std::uint64_t>(list.height > 2 ? list.height - 2u : 0u, 1);
  const std::uint64_t visible = list.height >= 2 ? list.height - 2u : 0u;
  draw_memory_list(buf, list,
                   settings::fill_placeholder_number(t(app, UiText::RecordedCount), "count", app.session_memory_total),
                   position_text(app.language, app.session_memory_offset, app.session_memory_selected, visible,
                                 app.session_memory_total),
                   true, app, app.session_view->memories, app.session_memory_selected);
}

Line timeline_row(const TuiApp& app, std::int64_t id, std::string_view type, std::string_view title,
                  std::string_view created, bool focus, std::size_t id_width) {
  Line line;
  // The other rows get six blanks where the focus row has its mark and one blank, so the columns
  // after it line up for a mark five columns wide.
  if (focus)
    line.push_back({std::string(t(app, UiText::FocusMark)) + " ", fg(c::kYellow, true)});
  else
    line.push_back({"      ", fg(c::kDarkGray)});
  line.push_back({pad(id_mark(id), id_width) + " " + pad(type, 12), fg(c::kMagenta)});
  line.push_back({truncate_to_width(title, 48) + "  ", kDefault});
  line.push_back({truncate_to_width(created, 19), fg(c::kDarkGray)});
  return line;
}

void draw_timeline(CellBuffer& buf, Rect body, const TuiApp& app) {
  if (!app.timeline) return draw_notice(buf, body, app, UiText::TimelinePanel, UiText::NoTimelineLoaded);
  const memory::Timeline& tl = *app.timeline;
  // Room for the session line and the focus line between two borders; a lower body is used up here
  // and the list gets no height.
  const std::uint16_t ctx_height = std::min<std::uint16_t>(4, body.height);
  const Rect ctx{body.x, body.y, body.width, ctx_height};
  const Rect list{body.x, u16(body.y + ctx_height), body.width, sub(body.height, ctx_height)};
  panel_block(buf, ctx, t(app, UiText::ContextPanel));
  // The session's own record can be absent; the focused observation still carries the session id
  // to show.
  const std::string session = tl.session_info ? tl.session_info->id : tl.focus.session_id;
  // The two totals are counted around the focus, hence the 1: 7 before and 4 after make 12.
  const std::int64_t total = tl.before_total + tl.after_total + 1;
  draw_lines(buf, ctx.inner(),
             {{{fill_placeholder(t(app, UiText::TimelineSession), "session", session), kDefault}},
              {{settings::fill_placeholders(
                    t(app, UiText::TimelineFocus),
                    {{"id", std::to_string(tl.focus.id)}, {"title", tl.focus.title}, {"total", std::to_string(total)}}),
                kDefault}}});
  panel_block(buf, list, t(app, UiText::SessionTimelinePanel));
  // A space follows the id here, so the column is the widest id itself, at least 5.
  const std::size_t id_width =
      std::max<std::size_t>({5, widest_id(tl.before), widest_id(tl.after), id_mark(tl.focus.id).size()});
  // Rows go in as before, focus, after, so the focus stands at index tl.before.size(), and
  // timeline_selected counts through this joined list.
  std::vector<Line> rows;
  for (const store::TimelineEntry& e : tl.before)
    rows.push_back(timeline_row(app, e.id, e.type, e.title, e.created_at, false, id_width));
  rows.push_back(timeline_row(app, tl.focus.id, tl.focus.type, tl.focus.title, tl.focus.created_at, true, id_width));
  for (const store::TimelineEntry& e : tl.after)
    rows.push_back(timeline_row(app, e.id, e.type, e.title, e.created_at, false, id_width));
  draw_list(buf, list.inner(), rows, cursor_row(app.timeline_selected, rows.size()));
}

// ---- Cloud, Help, Setup ----

// The file a data directory holds its store in: a store under another name is named by its file.
constexpr std::string_view kDatabaseFileName = "velto.db";

struct ConfigureHintRow {
  settings::Language name;
  std::string_view text;  // "{command}": the command, the same in every language
};
// Read by the language's number, with no search, so a row out of order would show another
// language's text. The two asserts below turn such a slip into a compile error.
constexpr ConfigureHintRow kConfigureHints[] = {
    {settings::Language::En, "Configure with: {command}, and set VELTO_CLOUD_TOKEN in the environment"},
    {settings::Language::Es, "Configura con: {command}, y define VELTO_CLOUD_TOKEN en el entorno"},
    {settings::Language::Pt, "Configura com: {command}, e define VELTO_CLOUD_TOKEN no ambiente"},
    {settings::Language::Fr, "Configure avec : {command}, et définis VELTO_CLOUD_TOKEN dans l'environnement"},
    {settings::Language::De, "Einrichten mit: {command}, und VELTO_CLOUD_TOKEN in der Umgebung setzen"},
    {settings::Language::It, "Configura con: {command}, e imposta VELTO_CLOUD_TOKEN nell'ambiente"},
    {settings::Language::Ro, "Configurează cu: {command}, și setează VELTO_CLOUD_TOKEN în mediu"},
    {settings::Language::Ca, "Configura amb: {command}, i defineix VELTO_CLOUD_TOKEN a l'entorn"},
    {settings::Language::Gl, "Configura con: {command}, e define VELTO_CLOUD_TOKEN no contorno"},
    {settings::Language::Eu, "Konfiguratu honela: {command}, eta ezarri VELTO_CLOUD_TOKEN ingurunean"},
    {settings::Language::Nl, "Instellen met: {command}, en zet VELTO_CLOUD_TOKEN in de omgeving"},
    {settings::Language::Pl, "Skonfiguruj poleceniem: {command}, i ustaw VELTO_CLOUD_TOKEN w środowisku"},
    {settings::Language::Sv, "Konfigurera med: {command}, och sätt VELTO_CLOUD_TOKEN i miljön"},
};
static_assert(std::size(kConfigureHints) == settings::kLanguageCount, "one row for every language");
static_assert(util::rows_stand_at_their_names(kConfigureHints), "each row stands where its language reads from");

// A path as one word for /bin/sh: as it is when nothing in it means anything to the shell,
// else in single quotes, so a path with blanks or quotes still names the same directory.
std::string shell_word(std::string_view text) {
  // An empty text isn't plain, since unquoted it would vanish from the command; it comes out as a
  // pair of single quotes. The tilde isn't on the list either, so it gets quoted and the shell
  // doesn't expand it.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           std::string_view("_@%+=:,./-").find(ch) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so each quote closes them, adds an escaped quote
  // and opens them again: it's becomes 'it'\''s'.
  for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

}  // namespace

// Names the given store in the command, so that running it configures that same one: "/srv/my
// data/velto.db" gives --data-dir '/srv/my data', and /srv/notes.db gives --database
// /srv/notes.db. An empty path adds neither option. It stands outside the unnamed namespace, so
// other source files can link to it.
std::string cloud_configure_hint(settings::Language language, std::string_view database_path) {
  std::string command = "velto ";
  if (!database_path.empty()) {
    const std::filesystem::path path(database_path);
    // The file name alone isn't enough: a bare velto.db has no parent directory to pass on, so it
    // is named with --database.
    if (path.filename() == kDatabaseFileName && path.has_parent_path())
      command += "--data-dir " + shell_word(path.parent_path().string()) + " ";
    else
      command += "--database " + shell_word(database_path) + " ";
  }
  command += "cloud config set --server URL --project NAME --enable";
  return fill_placeholder(kConfigureHints[static_cast<std::size_t>(language)].text, "command", command);
}

namespace {

void draw_cloud(CellBuffer& buf, Rect body, const TuiApp& app) {
  draw_box(buf, body, kDefault, t(app, UiText::CloudPanel), kDefault);
  const CloudPanel& p = app.cloud;
  auto join = [&](const std::vector<std::string>& names) {
    if (names.empty()) return std::string(t(app, UiText::NoneListed));
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
  };
  auto fact = [&](UiText label, std::string value, Style style = {}) {
    return Line{{std::string(t(app, label)), fg(c::kDarkGray)}, {std::move(value), style}};
  };
  // With p.error set, the enrolled, queued and deferred facts read as unknown, because a zero or
  // "none" would look like a real answer. The server, the background switch and the replicating
  // projects are shown either way.
  const std::string unknown(t(app, UiText::Unknown));
  std::vector<Line> lines = {
      fact(UiText::ServerLabel, p.server.empty() ? std::string(t(app, UiText::NotConfigured)) : p.server),
      fact(UiText::BackgroundLabel, std::string(t(app, p.enabled ? UiText::Enabled : UiText::Disabled)),
           fg(p.enabled ? c::kGreen : c::kYellow)),
      fact(UiText::ReplicatingLabel, join(p.projects)),
      fact(UiText::EnrolledLabel, p.error ? unknown : join(p.enrolled)),
      fact(UiText::QueuedLabel,
           p.error ? unknown : settings::fill_placeholder_count(t(app, UiText::QueuedMutations), "count", p.queued)),
      fact(UiText::DeferredLabel, p.error ? unknown
                                          : settings::fill_placeholders(t(app, UiText::DeferredAndDead),
                                                                        {{"deferred", std::to_string(p.deferred)},
                                                                         {"dead", std::to_string(p.dead)}})),
  };
  if (p.target) {
    // The state line is put together from the lifecycle, then the failures, then the wait, the
    // last two only where they apply. One failure is enough to turn it from green to yellow.
    std::string state = p.target->lifecycle;
    if (p.target->consecutive_failures > 0)
      state += ", " + settings::fill_placeholder_number(t(app, UiText::FailuresInARow), "count",
                                                        p.target->consecutive_failures);
    if (p.target->backoff_until)
      state += ", " + fill_placeholder(t(app, UiText::WaitingUntil), "until", *p.target->backoff_until);
    lines.push_back(fact(UiText::StateLabel, state, fg(p.target->consecutive_failures > 0 ? c::kYellow : c::kGreen)));
    // The last error wins over the reason message; when neither is set, no red line is added.
    const auto& problem = p.target->last_error ? p.target->last_error : p.target->reason_message;
    if (problem) {
      lines.emplace_back();
      lines.push_back({{*problem, fg(c::kRed)}});
    }
  }
  if (p.error) {
    lines.emplace_back();
    lines.push_back({{fill_placeholder(t(app, UiText::StoreUnreadable), "reason", *p.error), fg(c::kRed)}});
  }
  if (!p.configured) {
    lines.emplace_back();
    lines.push_back({{cloud_configure_hint(app.language, app.database_path), fg(c::kDarkGray)}});
  }
  // Wrapped last, when all lines are known, so long server names and messages run on to further
  // rows. The panel doesn't scroll, and rows past its height are cut.
  draw_lines(buf, body.inner(), wrap_lines(lines, body.inner().width));
}

// The key map, scrolled to `help_scroll` where it is taller than the panel; the bottom border then
// says which line is on top, as the lists say which row has the cursor.
void draw_help(CellBuffer& buf, Rect body, TuiApp& app) {
  const Rect in = body.inner();
  std::string_view help = t(app, UiText::HelpText);
  std::vector<Line> rows;
  // The `<=` gives the text after a final line break a row of its own, even when it is empty, in
  // step with what wrap does.
  for (std::size_t s = 0; s <= help.size();) {
    std::size_t e = help.find('\n', s);
    if (e == std::string_view::npos) e = help.size();
    const std::string_view line = help.substr(s, e - s);
    // A line that doesn't start with a space is a heading. This is settled before wrapping, so
    // each row a heading wraps into keeps its colour.
    const bool heading = !line.empty() && line[0] != ' ';
    for (std::string& w : wrap(line, in.width))
      rows.push_back({{std::move(w), heading ? fg(c::kCyan, true) : kDefault}});
    s = e + 1;
  }
  app.help_scroll_limit = scroll_limit(rows.size(), in.height);
  // The scroll is clamped in a local copy; the app keeps its own value and receives the new limit.
  // If a taller panel lowers the limit from 12 to 8, a scroll of 12 is drawn from row 8.
  const std::uint16_t first = std::min(app.help_scroll, app.help_scroll_limit);
  // The box waits until the rows are built, because its footer needs their number. Row index 8 on
  // top reads as position 9, and the footer stays empty when the whole text fits.
  draw_box(buf, body, fg(c::kDarkGray), t(app, UiText::HelpPanel), kDefault,
           position_text(app.language, first, 0, in.height, static_cast<std::int64_t>(rows.size())), fg(c::kDarkGray));
  draw_lines(buf, in, rows, first);
}

Style wizard_style(setup::wizard::WizardLineKind kind) {
  using K = setup::wizard::WizardLineKind;
  switch (kind) {
    case K::Title:
      return fg(rgb(148, 226, 213), true);
    case K::Question:
      return fg(c::kWhite, true);
    case K::Choice:
      return fg(c::kWhite);
    case K::Highlighted:
      return fg(c::kCyan, true);
    // Notes and hints leave the switch for the dark gray below, which also serves a value outside
    // the enum.
    case K::Note:
    case K::Hint:
      break;
  }
  return fg(c::kDarkGray);
}

// The wizard's lines in the panel, one row below its top border and two columns in.
void draw_wizard(CellBuffer& buf, Rect body, const TuiApp& app, UiText title) {
  panel_block(buf, body, t(app, title));
  // Without a wizard the titled panel is still there, just empty.
  if (!app.wizard) return;
  const Rect in = body.inner();
  // The wizard is told one row less than the interior has, since drawing starts one row down; with
  // the full height its last line would land on the border.
  const std::uint16_t height = sub(in.height, 1);
  const auto lines = setup::wizard::run_wizard_screen(*app.wizard, height);
  // The height is the smaller of the line count and the room, so the loop can index `lines` by row
  // with no further check.
  const Rect r{u16(in.x + 2), u16(in.y + 1), sub(in.width, 2), u16(std::min<std::size_t>(lines.size(), height))};
  for (std::uint16_t i = 0; i < r.height; ++i)
    buf.put(r.x, u16(r.y + i), lines[i].text, wizard_style(lines[i].kind), r.right());
}

void draw_dialog(CellBuffer& buf, const PendingDialog& dialog, const TuiApp& app) {
  std::vector<Line> lines;
  lines.push_back({{dialog.title, fg(c::kWhite, true)}});
  lines.emplace_back();
  for (std::size_t i = 0; i < dialog.lines.size(); ++i) {
    // The last of the dialog's own lines is set in bold red, so their order matters to the code
    // that fills them in.
    const bool last = i + 1 == dialog.lines.size();
    lines.push_back({{dialog.lines[i], last ? fg(c::kRed, true) : fg(c::kGray)}});
  }
  lines.emplace_back();
  lines.push_back({{std::string(t(app, UiText::DialogHint)), fg(c::kDarkGray)}});
  std::size_t widest = 0;
  for (const Line& l : lines) widest = std::max(widest, std::min<std::size_t>(line_columns(l), 0xFFFF));
  // Two borders and two blanks on either side make 6: a widest line of 40 asks for a box of 46.
  // The next step leaves a column free at each edge of the screen, so 40 columns cut the box to
  // 38.
  std::size_t w = std::min<std::size_t>(widest + 6, 0xFFFF);
  w = std::min<std::size_t>(w, buf.width() >= 2 ? buf.width() - 2u : 0u);
  w = std::max<std::size_t>(w, 1);
  std::size_t h = std::min<std::size_t>(lines.size() + 2, buf.height());
  if (h < 2) h = 1;
  const Rect r{u16((buf.width() - std::min<std::size_t>(w, buf.width())) / 2), u16((buf.height() - h) / 2), u16(w),
               u16(h)};
  // The box paints just its border and text, so without this the screen underneath would show
  // through between them.
  buf.clear(r);
  draw_box(buf, r, fg(c::kRed), "", kDefault);
  const Rect in = r.inner();
  // Lines that don't fit the height are dropped from the end, the key hint first.
  for (std::size_t i = 0; i < lines.size() && i < in.height; ++i) {
    const std::size_t lw = line_columns(lines[i]);
    draw_line(buf, u16(in.x + (lw < in.width ? (in.width - lw) / 2 : 0)), u16(in.y + i), in.right(), lines[i]);
  }
}

}  // namespace

std::string position_text(settings::Language language, std::uint64_t offset, std::uint64_t selected,
                          std::uint64_t visible, std::int64_t total) {
  // Empty when all rows fit, and draw_box then leaves the border unbroken. Otherwise the row is
  // counted from 1 through the whole result: offset 50 and selected 3 give 54. The sign is tested
  // before the cast, which would turn a negative total into a huge one.
  if (total <= 0 || static_cast<std::uint64_t>(total) <= visible) return {};
  return settings::fill_placeholders(
      settings::ui_text(language, UiText::Position),
      {{"position", std::to_string(offset + selected + 1)}, {"total", std::to_string(total)}});
}

void draw_tui(Frame& frame, TuiApp& app) {
  CellBuffer& buf = frame.buffer;
  // A cursor from the previous frame would otherwise stay in this one after the search input is
  // closed.
  frame.cursor.reset();
  const Rect all = buf.area();
  // The header is served first, then the footer, and the body takes the rest: 24 rows split into
  // 3, 2 and 19, while 4 rows split into 3, 1 and 0, so the body is the first to vanish.
  const Rect header{0, 0, all.width, std::min<std::uint16_t>(3, all.height)};
  const std::uint16_t footer_height = std::min<std::uint16_t>(2, sub(all.height, header.height));
  const Rect body{0, header.height, all.width, sub(all.height, u16(header.height + footer_height))};
  const Rect footer{0, u16(all.height - footer_height), all.width, footer_height};

  panel_block(buf, header, "");
  // Row 1 is the middle row of the header, and the right limit keeps a long text off the border.
  draw_line(buf, 1, 1, sub(all.width, 1),
            {{" VELTO ", Style{c::kBlack, c::kCyan, true}},
             {"  ", kDefault},
             {std::string(t(app, header_text(app.screen))), fg(c::kWhite, true)},
             {"  ", kDefault},
             {settings::voice_watching_over(app.voice_language, app.counts.observations, app.counts.projects.size()),
              fg(c::kDarkGray)}});

  switch (app.screen) {
    case TuiScreen::Home:
      draw_home(buf, body, app);
      break;
    case TuiScreen::Dashboard:
      draw_dashboard(frame, body, app);
      break;
    case TuiScreen::Detail:
      draw_detail(buf, body, app);
      break;
    case TuiScreen::Session:
      draw_session(buf, body, app);
      break;
    case TuiScreen::Timeline:
      draw_timeline(buf, body, app);
      break;
    case TuiScreen::Setup:
      draw_wizard(buf, body, app, UiText::SetupPanel);
      break;
    case TuiScreen::Options:
      draw_wizard(buf, body, app, UiText::OptionsPanel);
      break;
    case TuiScreen::Cloud:
      draw_cloud(buf, body, app);
      break;
    case TuiScreen::Help:
      draw_help(buf, body, app);
      break;
  }

  if (footer.height > 0) {
    // While a dialog is pending, its own hint replaces the screen's, and the row for the status or
    // path stays blank.
    if (app.pending) {
      buf.put(0, footer.y, t(app, UiText::DialogFooter), fg(c::kDarkGray));
    } else {
      buf.put(0, footer.y, t(app, hint_text(app)), fg(c::kDarkGray));
      if (footer.height > 1) {
        const std::uint16_t y = u16(footer.y + 1);
        // A status takes the place of the database path. It passes through visible_text before it
        // is cut, so the width is measured on the text that will be drawn.
        if (app.status)
          buf.put(0, y, truncate_to_width(visible_text(*app.status), all.width),
                  fg(app.status_is_error ? c::kRed : c::kGreen));
        else
          buf.put(0, y, truncate_to_width(app.database_path, all.width), fg(c::kDarkGray));
      }
    }
  }
  // Drawn after everything else, since later writes to the buffer win and the dialog has to cover
  // the screen.
  if (app.pending) draw_dialog(buf, *app.pending, app);
}

}  // namespace velto::tui
