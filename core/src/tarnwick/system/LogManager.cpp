/*
 * Keeps one process-wide table of loggers and turns a property set into their levels. A logging
 * call checks its logger's atomic level, builds one finished line and hands it to
 * LogManager::write(), which passes it to the installed sink or to standard error. Setting or
 * resyncing the configuration rebuilds the level table and pushes the results into the existing
 * loggers, so pointers handed out earlier follow the change. Configuration and output are guarded
 * by two separate mutexes.
 */
#include "tarnwick/system/LogManager.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>

#include "tarnwick/base/TimeStamp.h"
#include "tarnwick/system/StringFormat.h"

namespace tarnwick::system {

namespace {
using Level = Logger::Level;

// The first mutex guards the loggers, the configuration and the level table; sinkMutex guards only
// sink. With separate locks, writing a line does not wait for a configuration that is being loaded
// from a file.
struct State {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Logger>> loggers;
  Properties config;
  bool configured = false;
  Level rootLevel = Level::Off;
  std::map<std::string, Level> levels;  // "<name>" -> level of "<name>.level"
  std::mutex sinkMutex;
  LogManager::Sink sink;
};

// Never destroyed: loggers may still write from threads that outlive main().
State& state() {
  static State* s = new State;
  return *s;
}

// Looks up the name, then cuts it at the last dot until an entry matches: "a.b.c" tries "a.b.c",
// "a.b" and "a", then falls back to rootLevel. The caller holds the mutex, since the table is read
// here without locking.
Level levelFor(const State& s, const std::string& name) {
  std::string n = name;
  for (;;) {
    auto it = s.levels.find(n);
    if (it != s.levels.end()) return it->second;
    size_t dot = n.rfind('.');
    if (dot == std::string::npos) break;
    n.resize(dot);
  }
  return s.rootLevel;
}

// Rebuilds the level table from the stored configuration; caller holds the mutex.
void applyLocked(State& s) {
  Properties effective = s.config;
  // Any text other than "file", after trimming and lowering, is treated as "direct".
  if (StringFormat::toLowerAscii(StringFormat::trim(
          s.config.getPropertyWithDefault("tarnwick.util.logging.config.type", "direct"))) ==
      "file") {
    Properties fromFile;
    fromFile.loadFile(s.config.getPropertyWithDefault("tarnwick.util.logging.config.file", ""));
    // The file's entries replace the set instead of merging with it, so levels given beside the
    // file name have no effect. s.config itself stays as it was, which lets a resync find the path
    // again.
    effective = fromFile;
  }
  s.levels.clear();
  s.rootLevel = Level::Info;
  effective.forEach([&](const std::string& key, const std::string& value) {
    constexpr std::string_view suffix = ".level";
    if (key.size() < suffix.size() || key.compare(key.size() - suffix.size(), suffix.size(), suffix))
      return;
    auto level = LogManager::parseLevel(value);
    if (!level) return;
    // "net.http.level" has 14 characters and the suffix 6, leaving "net.http"; the bare key
    // ".level" leaves an empty name and sets the root level.
    std::string name = key.substr(0, key.size() - suffix.size());
    if (name.empty())
      s.rootLevel = *level;
    else
      s.levels[name] = *level;
  });
  // Runs after the table is complete, because a logger may inherit from any entry or from the
  // root.
  for (auto& [name, logger] : s.loggers) logger->setLevel(levelFor(s, name));
}
}  // namespace

std::optional<Logger::Level> LogManager::parseLevel(const std::string& text) {
  std::string t = StringFormat::toUpperAscii(StringFormat::trim(text));
  if (t == "OFF") return Level::Off;
  if (t == "ERROR" || t == "SEVERE") return Level::Error;
  if (t == "WARNING" || t == "WARN") return Level::Warning;
  if (t == "INFO") return Level::Info;
  if (t == "DEBUG" || t == "FINE" || t == "CONFIG") return Level::Debug;
  if (t == "TRACE" || t == "FINER" || t == "FINEST") return Level::Trace;
  if (t == "ALL") return Level::All;
  return std::nullopt;
}

void LogManager::setConfiguration(const Properties& properties) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  s.config = properties;
  s.configured = true;
  applyLocked(s);
}

void LogManager::resyncConfiguration() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  // Without a stored configuration there is nothing to apply, and the loggers stay Off.
  if (s.configured) applyLocked(s);
}

std::shared_ptr<Logger> LogManager::getLogger(const std::string& name) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  auto it = s.loggers.find(name);
  if (it != s.loggers.end()) return it->second;
  // A logger made before the first configuration starts Off; it is kept in the map so that
  // applyLocked() can raise it later.
  auto logger = std::make_shared<Logger>(name, s.configured ? levelFor(s, name) : Level::Off);
  s.loggers.emplace(name, logger);
  return logger;
}

LogManager::Sink LogManager::setSink(Sink sink) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.sinkMutex);
  // After the swap the parameter holds the previous sink. As write() calls the sink under the same
  // mutex, no other thread is still inside the old one when this returns.
  std::swap(s.sink, sink);
  return sink;
}

void LogManager::write(const std::string& line) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.sinkMutex);
  if (s.sink) {
    // The sink runs with sinkMutex held, so it must not log an enabled line or call setSink()
    // itself: the mutex is not recursive.
    s.sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

std::shared_ptr<Logger> Logger::getLogger(const std::string& name) {
  return LogManager::getLogger(name);
}

const char* Logger::levelName(Level level) {
  switch (level) {
    case Level::All: return "ALL";
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "?";
}

void Logger::logText(Level level, const char* location, std::string_view message) const {
  // Level::Off is never enabled, so a message passed with that level is dropped even when the
  // logger is set to All.
  if (!isEnabled(level)) return;
  std::string line = base::TimeStamp::now().toString();
  line += ' ';
  line += levelName(level);
  line += " [" + m_name + "] ";
  if (location && *location) {
    line += location;
    line += ": ";
  }
  line.append(message);
  line += '\n';
  LogManager::write(line);
}

// A macro because va_start must run in the variadic method itself and name its last fixed
// parameter. The return leaves that method, so a disabled level costs no formatting.
#define TARNWICK_LOGGER_VFORMAT(level, location, fmt)  \
  do {                                                 \
    if (!isEnabled(level)) return;                     \
    va_list args;                                      \
    va_start(args, fmt);                               \
    std::string text = StringFormat::vformat(fmt, args); \
    va_end(args);                                      \
    logText(level, location, text);                    \
  } while (0)

void Logger::logf(Level level, const char* location, const char* fmt, ...) const {
  TARNWICK_LOGGER_VFORMAT(level, location, fmt);
}
void Logger::trace(const char* fmt, ...) const { TARNWICK_LOGGER_VFORMAT(Level::Trace, nullptr, fmt); }
void Logger::debug(const char* fmt, ...) const { TARNWICK_LOGGER_VFORMAT(Level::Debug, nullptr, fmt); }
void Logger::info(const char* fmt, ...) const { TARNWICK_LOGGER_VFORMAT(Level::Info, nullptr, fmt); }
void Logger::warn(const char* fmt, ...) const { TARNWICK_LOGGER_VFORMAT(Level::Warning, nullptr, fmt); }
void Logger::error(const char* fmt, ...) const { TARNWICK_LOGGER_VFORMAT(Level::Error, nullptr, fmt); }

}  // namespace tarnwick::system
