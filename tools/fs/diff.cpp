#include "tools/fs/diff.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tolvar::tools::fs {
namespace {

// Lines are compared as small integers: equal lines share one id.
using LineId = std::uint32_t;

// How many steps may pass between two readings of the budget's clock.
constexpr std::uint64_t kStepsPerClockReading = 1 << 14;

// Keeps the account of one diff's steps against its budget.
class StepAccount {
 public:
  explicit StepAccount(const DiffBudget& budget) : m_budget(budget) {}

  // Books `steps` more; false once the budget is spent (and from then on).
  [[nodiscard]] bool spend(std::uint64_t steps) {
    if (m_abort) return false;
    m_spent += steps;
    if (m_spent > m_budget.max_steps) {
      m_abort = DiffAbort::StepLimit;
      return false;
    }
    if (m_budget.clock == nullptr || m_spent < m_next_reading) return true;
    m_next_reading = m_spent + kStepsPerClockReading;
    if (m_budget.clock->now() < m_budget.deadline) return true;
    m_abort = DiffAbort::Deadline;
    return false;
  }

  DiffAbort abort_reason() const { return m_abort.value_or(DiffAbort::StepLimit); }

 private:
  const DiffBudget& m_budget;
  std::uint64_t m_spent = 0;
  std::uint64_t m_next_reading = 0;  // the first booking reads the clock, so a past deadline fails at once
  std::optional<DiffAbort> m_abort;
};

// Myers' shortest edit script in linear space: find a point in the middle of an optimal path by running
// the greedy search from both corners of the box at once, then solve the two halves the same way. Space
// stays linear in the input; time is O((N + M) * D) for D differences.
//
// Positions are (x, y): x lines of `a` and y lines of `b` consumed; diagonal k holds the points with
// x - y == k. Each pass extends every diagonal by one more edit and follows equal lines ("snakes").
class MyersDiff {
 public:
  MyersDiff(const std::vector<LineId>& a, const std::vector<LineId>& b, StepAccount& steps)
      : m_a(a),
        m_b(b),
        m_steps(steps),
        m_a_changed(a.size(), false),
        m_b_changed(b.size(), false),
        m_forward(a.size() + b.size() + 3),
        m_backward(a.size() + b.size() + 3) {}

  // False when the budget ran out; the change flags are then incomplete.
  [[nodiscard]] bool run() {
    return compare(0, static_cast<std::ptrdiff_t>(m_a.size()), 0, static_cast<std::ptrdiff_t>(m_b.size()));
  }

  const std::vector<bool>& a_changed() const { return m_a_changed; }
  const std::vector<bool>& b_changed() const { return m_b_changed; }

 private:
  struct Point {
    std::ptrdiff_t x;
    std::ptrdiff_t y;
  };

  // Marks the changes between a[x0, x1) and b[y0, y1).
  [[nodiscard]] bool compare(std::ptrdiff_t x0, std::ptrdiff_t x1, std::ptrdiff_t y0, std::ptrdiff_t y1) {
    // Equal lines at either end belong to some shortest script; taking them off first also guarantees
    // that a box with lines on both sides needs at least two edits, so both halves below are smaller.
    const std::ptrdiff_t start_x = x0;
    while (x0 < x1 && y0 < y1 && m_a[x0] == m_b[y0])
      ++x0, ++y0;
    const std::ptrdiff_t end_x = x1;
    while (x0 < x1 && y0 < y1 && m_a[x1 - 1] == m_b[y1 - 1])
      --x1, --y1;
    if (!m_steps.spend(static_cast<std::uint64_t>((x0 - start_x) + (end_x - x1)) + 1)) return false;

    if (x0 == x1) {
      for (std::ptrdiff_t y = y0; y < y1; ++y)
        m_b_changed[y] = true;
      return true;
    }
    if (y0 == y1) {
      for (std::ptrdiff_t x = x0; x < x1; ++x)
        m_a_changed[x] = true;
      return true;
    }
    std::optional<Point> middle = find_middle(x0, x1, y0, y1);
    if (!middle) return false;
    return compare(x0, middle->x, y0, middle->y) && compare(middle->x, x1, middle->y, y1);
  }

  // A point on a shortest path through the box, with about half of the path's edits on either side.
  // The box has lines on both sides and differs at both ends. Empty when the budget ran out.
  std::optional<Point> find_middle(std::ptrdiff_t x0, std::ptrdiff_t x1, std::ptrdiff_t y0,
                                   std::ptrdiff_t y1) {
    // Diagonals that cross the box, and where the two searches start.
    const std::ptrdiff_t k_min = x0 - y1;
    const std::ptrdiff_t k_max = x1 - y0;
    const std::ptrdiff_t forward_mid = x0 - y0;
    const std::ptrdiff_t backward_mid = x1 - y1;
    // With an odd distance between the start diagonals the paths can first meet in a forward pass,
    // with an even one in a backward pass.
    const bool odd = ((forward_mid - backward_mid) & 1) != 0;

    // The furthest x reached on each diagonal: forward the largest, backward the smallest. The slots just
    // outside the live range hold values that never win, so the edges need no special case.
    const std::ptrdiff_t offset = 1 - k_min;
    auto fwd = [&](std::ptrdiff_t k) -> std::ptrdiff_t& { return m_forward[k + offset]; };
    auto bwd = [&](std::ptrdiff_t k) -> std::ptrdiff_t& { return m_backward[k + offset]; };
    constexpr std::ptrdiff_t kNeverForward = -1;
    const std::ptrdiff_t never_backward = x1 + 1;

    std::ptrdiff_t f_lo = forward_mid, f_hi = forward_mid;
    std::ptrdiff_t b_lo = backward_mid, b_hi = backward_mid;
    fwd(forward_mid) = x0;
    bwd(backward_mid) = x1;

    for (;;) {
      // One more edit forward. At the box's edge the live range cannot grow, and steps back by one to
      // keep to the diagonals this pass can reach.
      if (f_lo > k_min)
        fwd(--f_lo - 1) = kNeverForward;
      else
        ++f_lo;
      if (f_hi < k_max)
        fwd(++f_hi + 1) = kNeverForward;
      else
        --f_hi;
      std::uint64_t work = static_cast<std::uint64_t>(f_hi - f_lo) / 2 + 1;
      for (std::ptrdiff_t k = f_hi; k >= f_lo; k -= 2) {
        const std::ptrdiff_t from_below = fwd(k - 1) + 1;  // a removal
        const std::ptrdiff_t from_above = fwd(k + 1);      // an addition
        std::ptrdiff_t x = std::max(from_below, from_above);
        std::ptrdiff_t y = x - k;
        const std::ptrdiff_t snake_start = x;
        while (x < x1 && y < y1 && m_a[x] == m_b[y])
          ++x, ++y;
        work += static_cast<std::uint64_t>(x - snake_start);
        fwd(k) = x;
        if (odd && b_lo <= k && k <= b_hi && bwd(k) <= x) return Point{x, y};
      }
      if (!m_steps.spend(work)) return std::nullopt;

      // One more edit backward.
      if (b_lo > k_min)
        bwd(--b_lo - 1) = never_backward;
      else
        ++b_lo;
      if (b_hi < k_max)
        bwd(++b_hi + 1) = never_backward;
      else
        --b_hi;
      work = static_cast<std::uint64_t>(b_hi - b_lo) / 2 + 1;
      for (std::ptrdiff_t k = b_hi; k >= b_lo; k -= 2) {
        const std::ptrdiff_t from_below = bwd(k - 1);      // an addition, undone
        const std::ptrdiff_t from_above = bwd(k + 1) - 1;  // a removal, undone
        std::ptrdiff_t x = std::min(from_below, from_above);
        std::ptrdiff_t y = x - k;
        const std::ptrdiff_t snake_start = x;
        while (x0 < x && y0 < y && m_a[x - 1] == m_b[y - 1])
          --x, --y;
        work += static_cast<std::uint64_t>(snake_start - x);
        bwd(k) = x;
        if (!odd && f_lo <= k && k <= f_hi && x <= fwd(k)) return Point{x, y};
      }
      if (!m_steps.spend(work)) return std::nullopt;
    }
  }

  const std::vector<LineId>& m_a;
  const std::vector<LineId>& m_b;
  StepAccount& m_steps;
  std::vector<bool> m_a_changed;
  std::vector<bool> m_b_changed;
  // Indexed by diagonal; reused by every box, since each box's search ends before its halves start.
  std::vector<std::ptrdiff_t> m_forward;
  std::vector<std::ptrdiff_t> m_backward;
};

// The runs of an edit script given which lines of each side are changed.
std::vector<EditRun> runs_from_changes(const std::vector<bool>& old_changed,
                                       const std::vector<bool>& new_changed) {
  std::vector<EditRun> runs;
  const std::size_t old_size = old_changed.size();
  const std::size_t new_size = new_changed.size();
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < old_size || j < new_size) {
    std::size_t same = 0;
    while (i < old_size && j < new_size && !old_changed[i] && !new_changed[j])
      ++i, ++j, ++same;
    if (same > 0) runs.push_back({EditKind::Unchanged, same});
    std::size_t removed = 0;
    while (i < old_size && old_changed[i])
      ++i, ++removed;
    if (removed > 0) runs.push_back({EditKind::Removed, removed});
    std::size_t added = 0;
    while (j < new_size && new_changed[j])
      ++j, ++added;
    if (added > 0) runs.push_back({EditKind::Added, added});
    assert((same > 0 || removed > 0 || added > 0) && "unchanged lines must pair up in order");
  }
  return runs;
}

struct HunkLine {
  char tag;
  std::string_view text;
};

struct Hunk {
  std::size_t old_start;  // 0-based index of the hunk's first old line
  std::size_t new_start;
  std::size_t old_count = 0;
  std::size_t new_count = 0;
  std::vector<HunkLine> lines{};
};

constexpr std::size_t kContext = 3;

std::vector<Hunk> make_hunks(const std::vector<EditRun>& runs, const std::vector<std::string_view>& old_lines,
                             const std::vector<std::string_view>& new_lines) {
  std::vector<Hunk> hunks;
  bool open = false;
  std::size_t o = 0;
  std::size_t n = 0;
  auto add_unchanged = [&](std::size_t first, std::size_t count) {
    Hunk& hunk = hunks.back();
    for (std::size_t i = 0; i < count; ++i)
      hunk.lines.push_back({' ', old_lines[first + i]});
    hunk.old_count += count;
    hunk.new_count += count;
  };
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const EditRun& run = runs[r];
    if (run.kind == EditKind::Unchanged) {
      if (open) {
        const bool last = r + 1 == runs.size();
        const bool splits = last || run.count > 2 * kContext;
        add_unchanged(o, splits ? std::min(run.count, kContext) : run.count);
        open = !splits;
      }
      o += run.count;
      n += run.count;
      continue;
    }
    if (!open) {
      // The new hunk starts with the end of the unchanged run before it.
      std::size_t lead = 0;
      if (r > 0 && runs[r - 1].kind == EditKind::Unchanged) lead = std::min(runs[r - 1].count, kContext);
      hunks.push_back({.old_start = o - lead, .new_start = n - lead});
      add_unchanged(o - lead, lead);
      open = true;
    }
    Hunk& hunk = hunks.back();
    if (run.kind == EditKind::Removed) {
      for (std::size_t i = 0; i < run.count; ++i)
        hunk.lines.push_back({'-', old_lines[o + i]});
      hunk.old_count += run.count;
      o += run.count;
    } else {
      for (std::size_t i = 0; i < run.count; ++i)
        hunk.lines.push_back({'+', new_lines[n + i]});
      hunk.new_count += run.count;
      n += run.count;
    }
  }
  return hunks;
}

// "start,count" with a 1-based start; a range of one line is its bare number, an empty range names the
// line before it.
void append_range(std::string& out, std::size_t start, std::size_t count) {
  if (count == 1)
    fmt::format_to(std::back_inserter(out), "{}", start + 1);
  else if (count == 0)
    fmt::format_to(std::back_inserter(out), "{},0", start);
  else
    fmt::format_to(std::back_inserter(out), "{},{}", start + 1, count);
}

std::string render(std::string_view label, const std::vector<Hunk>& hunks) {
  std::string out;
  if (hunks.empty()) return out;
  fmt::format_to(std::back_inserter(out), "--- {}\n+++ {}\n", label, label);
  for (const Hunk& hunk : hunks) {
    out += "@@ -";
    append_range(out, hunk.old_start, hunk.old_count);
    out += " +";
    append_range(out, hunk.new_start, hunk.new_count);
    out += " @@\n";
    for (const HunkLine& line : hunk.lines) {
      out += line.tag;
      out += line.text;
      // Only the last line of a text can lack a terminator; a lone "\r" counts as one.
      if (!line.text.ends_with('\n') && !line.text.ends_with('\r')) out += "\n\\ No newline at end of file\n";
    }
  }
  return out;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i + 1 - start));
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::expected<std::vector<EditRun>, DiffAbort> diff_lines(std::span<const std::string_view> old_lines,
                                                          std::span<const std::string_view> new_lines,
                                                          const DiffBudget& budget) {
  // Number the distinct lines; bit 0 of `sides` marks a line seen in the old text, bit 1 in the new.
  std::unordered_map<std::string_view, LineId> ids;
  ids.reserve(old_lines.size() + new_lines.size());
  std::vector<std::uint8_t> sides;
  auto number = [&](std::span<const std::string_view> lines, std::uint8_t side) {
    std::vector<LineId> numbered;
    numbered.reserve(lines.size());
    for (std::string_view line : lines) {
      auto [it, inserted] = ids.try_emplace(line, static_cast<LineId>(sides.size()));
      if (inserted) sides.push_back(0);
      sides[it->second] |= side;
      numbered.push_back(it->second);
    }
    return numbered;
  };
  const std::vector<LineId> old_ids = number(old_lines, 1);
  const std::vector<LineId> new_ids = number(new_lines, 2);

  // A line that occurs on one side only is changed in every script; leaving such lines out of the search
  // keeps it exact and makes a text rewritten from scratch cheap to compare.
  auto keep_shared = [&](const std::vector<LineId>& numbered, std::vector<bool>& changed,
                         std::vector<std::size_t>& positions) {
    std::vector<LineId> kept;
    for (std::size_t i = 0; i < numbered.size(); ++i) {
      if (sides[numbered[i]] != 3) {
        changed[i] = true;
        continue;
      }
      kept.push_back(numbered[i]);
      positions.push_back(i);
    }
    return kept;
  };
  std::vector<bool> old_changed(old_ids.size(), false);
  std::vector<bool> new_changed(new_ids.size(), false);
  std::vector<std::size_t> old_positions;
  std::vector<std::size_t> new_positions;
  const std::vector<LineId> a = keep_shared(old_ids, old_changed, old_positions);
  const std::vector<LineId> b = keep_shared(new_ids, new_changed, new_positions);

  StepAccount steps(budget);
  MyersDiff myers(a, b, steps);
  if (!myers.run()) return std::unexpected(steps.abort_reason());
  for (std::size_t i = 0; i < a.size(); ++i)
    if (myers.a_changed()[i]) old_changed[old_positions[i]] = true;
  for (std::size_t j = 0; j < b.size(); ++j)
    if (myers.b_changed()[j]) new_changed[new_positions[j]] = true;
  return runs_from_changes(old_changed, new_changed);
}

std::expected<std::string, DiffAbort> unified_diff(std::string_view label, std::string_view old_text,
                                                   std::string_view new_text, const DiffBudget& budget) {
  const std::vector<std::string_view> old_lines = split_lines(old_text);
  const std::vector<std::string_view> new_lines = split_lines(new_text);
  auto runs = diff_lines(old_lines, new_lines, budget);
  if (!runs) return std::unexpected(runs.error());
  return render(label, make_hunks(*runs, old_lines, new_lines));
}

std::string unified_diff(std::string_view label, std::string_view old_text, std::string_view new_text) {
  // Without limits the diff cannot give up.
  return *unified_diff(label, old_text, new_text, DiffBudget{});
}

}  // namespace tolvar::tools::fs
