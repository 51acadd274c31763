/*
 * Supplies the default computer-use settings and emits the JSON codec that the header declares
 * extern.
 */
#include "records/computer_config.h"

namespace tolvar::records {

std::vector<std::string> default_sensitive_windows() {
  return {
      "keepass",
      "1password",
      "bitwarden",
      "lastpass",
      "dashlane",
      "enpass",
      "proton pass",
      "password manager",
      "credential",
      "user account control",
      "consent.exe",
      "polkit",
      "authentication required",
      "gnome-keyring",
      "seahorse",
      "kwallet",
      // The application's own windows ("Tolvar Agent", "Tolvar Agent HUD").
      "tolvar agent",
  };
}

ComputerConfig default_computer_config() {
  // The values come from the member initializers; json_record repeats them for missing keys, so a
  // changed default must change in both.
  return ComputerConfig{};
}

}  // namespace tolvar::records

namespace tolvar::base::json {
template struct RecordCodec<records::ComputerConfig>;
}  // namespace tolvar::base::json
