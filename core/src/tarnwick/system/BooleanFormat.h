// BooleanFormat: the texts taken as booleans, case-insensitive, blanks around
// ignored: true/false, yes/no, on/off, 1/0, t/f, y/n.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::system {

class BooleanFormat {
 public:
  static std::optional<bool> tryParse(std::string_view text);
  // The value of the text, or defaultValue when it is none of the accepted forms.
  static bool parse(std::string_view text, bool defaultValue = false);
  // "true" / "false"; upperCase gives "TRUE" / "FALSE".
  static std::string format(bool value, bool upperCase = false);
};

}  // namespace tarnwick::system
