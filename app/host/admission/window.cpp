/*
 * Maps a window's enum value to its label in records, with the main window's label for a value
 * outside the enum.
 */
#include "app/host/admission/window.h"

#include "records/app_windows.h"

namespace tolvar::app::host {

std::string_view window_label_text(WindowLabel window) {
  switch (window) {
    case WindowLabel::Main:
      return records::kMainWindowLabel;
    case WindowLabel::Hud:
      return records::kHudWindowLabel;
  }
  return records::kMainWindowLabel;
}

}  // namespace tolvar::app::host
