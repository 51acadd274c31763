/*
 * Maps a window label to fixed lower-case text; a value without a case gives "main".
 */
#include "app/host/window.h"

namespace tolvar::app::host {

std::string_view window_label_text(WindowLabel window) {
  switch (window) {
    case WindowLabel::Main:
      return "main";
    case WindowLabel::Hud:
      return "hud";
  }
  return "main";
}

}  // namespace tolvar::app::host
