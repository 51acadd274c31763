#include "computer-use/x11/typing_plan.h"

#include <algorithm>
#include <map>

namespace tolvar::computer_use::x11 {

std::vector<Keysym> KeyboardMap::of(Keycode keycode) const {
  if (keycode < min_keycode) return {};
  const std::size_t row = keycode - min_keycode;
  if (row >= keycode_count()) return {};
  const auto first = keysyms.begin() + static_cast<std::ptrdiff_t>(row * per_keycode);
  return {first, first + per_keycode};
}

std::vector<Keycode> KeyboardMap::spare_keycodes() const {
  std::vector<Keycode> spares;
  for (std::size_t row = 0; row < keycode_count(); ++row) {
    const auto first = keysyms.begin() + static_cast<std::ptrdiff_t>(row * per_keycode);
    if (std::all_of(first, first + per_keycode, [](Keysym k) { return k == 0; }))
      spares.push_back(static_cast<Keycode>(min_keycode + row));
  }
  return spares;
}

std::optional<Stroke> find_stroke(const KeyboardMap& map, Keysym keysym) {
  for (int column = 0; column < std::min<int>(2, map.per_keycode); ++column) {
    for (std::size_t row = 0; row < map.keycode_count(); ++row) {
      if (map.keysyms[row * map.per_keycode + column] == keysym)
        return Stroke{.keycode = static_cast<Keycode>(map.min_keycode + row), .shift = column == 1};
    }
  }
  return std::nullopt;
}

std::optional<TypingPlan> plan_typing(std::u32string_view text, const KeyboardMap& map,
                                      const std::vector<Keycode>& spares) {
  TypingPlan plan;
  // Which keysym each spare keycode carries now, and whether a stroke of this text typed it since.
  std::map<Keycode, Keysym> carried;
  std::map<Keycode, bool> struck;
  std::map<Keysym, std::optional<Stroke>> found;  // the map's own keys, looked up once per keysym
  TypingSegment segment;
  // The keysyms the current segment types on spare keycodes.
  std::vector<Keysym> segment_spare_keysyms;

  auto spare_for = [&](Keysym keysym) -> std::optional<Keycode> {
    for (const auto& [keycode, carried_keysym] : carried)
      if (carried_keysym == keysym) return keycode;
    return std::nullopt;
  };
  auto close_segment = [&] {
    if (!segment.strokes.empty() || !segment.remap.empty()) plan.segments.push_back(std::move(segment));
    segment = {};
    segment_spare_keysyms.clear();
  };

  // Where each keysym is typed next, so that the spare given up is the one needed again last: every
  // remap makes every client (the window manager too) read the keyboard map again.
  std::vector<std::size_t> next_same(text.size(), std::u32string_view::npos);
  {
    std::map<Keysym, std::size_t> later;
    for (std::size_t i = text.size(); i-- > 0;) {
      const Keysym keysym = char_keysym(text[i]);
      if (auto it = later.find(keysym); it != later.end()) next_same[i] = it->second;
      later[keysym] = i;
    }
  }
  std::map<Keysym, std::size_t> upcoming;  // the next use of a keysym after the current character

  for (std::size_t position = 0; position < text.size(); ++position) {
    const Keysym keysym = char_keysym(text[position]);
    upcoming[keysym] = next_same[position];
    auto [it, inserted] = found.try_emplace(keysym);
    if (inserted) it->second = find_stroke(map, keysym);
    if (it->second) {
      segment.strokes.push_back(*it->second);
      continue;
    }
    if (spares.empty()) return std::nullopt;
    if (std::find(segment_spare_keysyms.begin(), segment_spare_keysyms.end(), keysym) ==
        segment_spare_keysyms.end()) {
      if (segment_spare_keysyms.size() == spares.size()) close_segment();
      segment_spare_keysyms.push_back(keysym);
      if (!spare_for(keysym)) {
        // A spare that carries nothing yet, else the one, among those whose keysym this segment does not
        // type, whose keysym is typed again last (or never).
        std::optional<Keycode> chosen;
        for (const Keycode spare : spares) {
          if (!carried.contains(spare)) {
            chosen = spare;
            break;
          }
        }
        if (!chosen) {
          std::size_t farthest = 0;
          for (const Keycode spare : spares) {
            if (std::find(segment_spare_keysyms.begin(), segment_spare_keysyms.end(), carried[spare]) !=
                segment_spare_keysyms.end())
              continue;
            const auto next = upcoming.find(carried[spare]);
            const std::size_t use = next == upcoming.end() ? std::u32string_view::npos : next->second;
            if (!chosen || use > farthest) {
              chosen = spare;
              farthest = use;
            }
          }
        }
        // The segment holds at most spares.size() keysyms, so some spare is always free here.
        if (struck[*chosen]) segment.reuses_keycodes = true;
        carried[*chosen] = keysym;
        struck[*chosen] = false;
        segment.remap.emplace_back(*chosen, keysym);
      }
    }
    const Keycode keycode = *spare_for(keysym);
    struck[keycode] = true;
    segment.strokes.push_back({.keycode = keycode, .shift = false});
  }
  close_segment();
  for (const auto& [keycode, keysym] : carried)
    plan.used_spares.push_back(keycode);
  return plan;
}

}  // namespace tolvar::computer_use::x11
