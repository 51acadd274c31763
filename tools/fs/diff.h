#pragma once
// Line diffs of texts and their unified-diff rendering, for the previews of file writes.
//
// Texts are cut into lines that keep their terminators: a line ends after "\n", after "\r\n" (one
// terminator) or after a lone "\r". Two lines are equal only when all their bytes are, terminator
// included. The diff is a shortest edit script (Myers' algorithm in its linear-space form), rendered
// with 3 lines of context:
//
//   --- path
//   +++ path
//   @@ -7,7 +7,7 @@
//    unchanged line
//   -removed line
//   +added line
//
// A diff's cost grows with the product of the texts' size and the number of differences, so a caller
// that must answer quickly passes a DiffBudget and shows something else when the budget runs out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/clock.h"

namespace tolvar::tools::fs {

/// The lines of `text`, each with its terminator; the last one lacks it when the text does not end with
/// a line end. The empty text has no lines. The views point into `text`.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

enum class EditKind { Unchanged, Removed, Added };

/// `count` consecutive lines of one kind. Unchanged lines are counted once (they are on both sides).
struct EditRun {
  EditKind kind;
  std::size_t count;

  bool operator==(const EditRun&) const = default;
};

/// Limits on the work of one diff. The default sets none.
///
/// Work is counted in steps of the search for the edit script: one per diagonal examined and one per
/// pair of equal lines followed; an optimised build does a few hundred million steps a second. Cutting the
/// texts into lines, numbering them and writing the result are not counted: they take time in proportion
/// to the texts' size. When `clock` is set the diff also gives up once the clock reads `deadline` or
/// later. The budget is looked at after each pass over the diagonals and the clock read no more often than
/// every few thousand steps, so either limit may be overrun by one pass (milliseconds, on texts of millions
/// of lines). A deadline already past fails even the smallest diff.
struct DiffBudget {
  std::uint64_t max_steps = std::numeric_limits<std::uint64_t>::max();
  const base::runtime::MonotonicClock* clock = nullptr;
  base::runtime::MonoTime deadline = base::runtime::MonoTime::max();
};

/// Why a bounded diff gave up.
enum class DiffAbort { StepLimit, Deadline };

/// A shortest edit script turning `old_lines` into `new_lines`: runs in order, never two adjacent runs of
/// the same kind, and where lines are replaced the removed run comes before the added run. Equal inputs
/// give one Unchanged run (none when both are empty). Fails only when `budget` runs out.
[[nodiscard]] std::expected<std::vector<EditRun>, DiffAbort> diff_lines(
    std::span<const std::string_view> old_lines, std::span<const std::string_view> new_lines,
    const DiffBudget& budget = {});

/// The unified diff of `old_text` against `new_text`, with `label` on both header lines ("--- {}" and
/// "+++ {}"); the empty text when the texts are equal. A line without terminator is followed by "\n" and
/// the line "\ No newline at end of file"; a line ending in a lone "\r" is written as it is. Takes as long
/// as the diff takes.
[[nodiscard]] std::string unified_diff(std::string_view label, std::string_view old_text,
                                       std::string_view new_text);

/// As above, but fails when `budget` runs out before the edit script is found.
[[nodiscard]] std::expected<std::string, DiffAbort> unified_diff(std::string_view label,
                                                                 std::string_view old_text,
                                                                 std::string_view new_text,
                                                                 const DiffBudget& budget);

}  // namespace tolvar::tools::fs
