/*
 * Builds the texts that exceptions carry: the detailed form is put together on request, while a
 * system error is worded once, at construction.
 */
#include "tarnwick/base/Exception.h"

#include <cstring>

namespace tarnwick::base {

Exception::Exception(std::string type, std::string message, std::string function, std::string file,
                     int line)
    : m_type(std::move(type)),
      m_message(std::move(message)),
      m_function(std::move(function)),
      m_file(std::move(file)),
      m_line(line) {}

Exception::~Exception() = default;

// The bracket adapts to what is known: "[f at a.cpp:12]" with both, "[f]" without a file,
// "[a.cpp:12]" without a function, and none at all without either.
std::string Exception::what(bool detailed) const {
  if (!detailed) return m_message;
  std::string s = m_type + ": " + m_message;
  if (!m_function.empty() || !m_file.empty()) {
    s += " [" + m_function;
    if (!m_file.empty()) s += (m_function.empty() ? "" : " at ") + m_file + ":" + std::to_string(m_line);
    s += "]";
  }
  return s;
}

static std::string describeError(const std::string& call, int error) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(error, buf, sizeof buf);
  return call + ": " + text + " (" + std::to_string(error) + ")";
}

// The number is kept beside the text so that callers can test it without parsing. Error 2 from
// open reads "open: No such file or directory (2)".
SystemException::SystemException(const std::string& call, int error, std::string function,
                                 std::string file, int line)
    : Exception("SystemException", describeError(call, error), std::move(function),
                std::move(file), line),
      m_error(error) {}

}  // namespace tarnwick::base
