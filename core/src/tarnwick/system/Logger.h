// Named loggers whose levels come from the LogManager's configuration. Logging
// is off until the manager is configured. Lines go to standard error (or to the
// sink a test installs), one write per line.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::system {

class Logger {
 public:
  enum class Level { All = 0, Trace = 1, Debug = 2, Info = 3, Warning = 4, Error = 5, Off = 6 };

  // The process-wide logger of that name (made on first use).
  static std::shared_ptr<Logger> getLogger(const std::string& name);

  const std::string& getName() const { return m_name; }
  Level getLevel() const { return static_cast<Level>(m_level.load(std::memory_order_relaxed)); }
  bool isEnabled(Level level) const {
    return level != Level::Off && static_cast<int>(level) >= m_level.load(std::memory_order_relaxed);
  }
  bool isTraceEnabled() const { return isEnabled(Level::Trace); }
  bool isDebugEnabled() const { return isEnabled(Level::Debug); }
  bool isInfoEnabled() const { return isEnabled(Level::Info); }

  // The message is data: nothing in it is interpreted. location may be null.
  void logText(Level level, const char* location, std::string_view message) const;
  // printf-style forms; the format must be the program's own text.
  void logf(Level level, const char* location, const char* fmt, ...) const
      __attribute__((format(printf, 4, 5)));
  void trace(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void debug(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void info(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void warn(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void error(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

  static const char* levelName(Level level);

  explicit Logger(std::string name, Level level) : m_name(std::move(name)), m_level(static_cast<int>(level)) {}
  void setLevel(Level level) { m_level.store(static_cast<int>(level), std::memory_order_relaxed); }

 private:
  std::string m_name;
  std::atomic<int> m_level;
};

}  // namespace tarnwick::system
