// LogManager: configures every Logger from a property set.
//   "tarnwick.util.logging.config.type": "direct" (default) takes the levels from
//     the set itself; "file" loads them from the properties file named by
//     "tarnwick.util.logging.config.file" (read again by resyncConfiguration).
//   ".level": the level of every logger without a level of its own; Info when
//     the configuration does not name one.
//   "<logger name>.level": the level of that logger and the loggers below it in
//     the dotted name hierarchy (the longest matching name wins).
// Level texts, case-insensitive: OFF, ERROR (SEVERE), WARNING (WARN), INFO,
// DEBUG (FINE, CONFIG), TRACE (FINER, FINEST), ALL. Unknown texts are ignored.
// Before the first configuration every logger is Off.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tarnwick/system/Logger.h"
#include "tarnwick/system/Properties.h"

namespace tarnwick::system {

class LogManager {
 public:
  using Sink = std::function<void(const std::string& line)>;

  // Copies the set and applies it to every existing and future logger at once.
  static void setConfiguration(const Properties& properties);
  // Applies the stored configuration again (reloading a "file" configuration).
  static void resyncConfiguration();
  static std::shared_ptr<Logger> getLogger(const std::string& name);
  // Installs the line sink (each line ends with "\n"); null: standard error.
  // Returns the previous sink (null when it was standard error).
  static Sink setSink(Sink sink);
  // The level a text names, if any.
  static std::optional<Logger::Level> parseLevel(const std::string& text);

  // Used by Logger: hands a finished line to the sink.
  static void write(const std::string& line);
};

}  // namespace tarnwick::system
