// Failures inside the library and the code built on it travel as Exception
// objects. The root deliberately does not derive from std::exception: callers
// catch the library's family and the standard family separately.
#pragma once
#include <string>
#include <utility>

namespace tarnwick::base {

class Exception {
 public:
  // type: the class's own name ("IOException"); function, file and line name
  // the statement that raised it (TARNWICK_THROW fills them in).
  Exception(std::string type, std::string message, std::string function = {},
            std::string file = {}, int line = 0);
  virtual ~Exception();
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;

  const std::string& getType() const { return m_type; }
  const std::string& getMessage() const { return m_message; }
  const std::string& getFunction() const { return m_function; }
  const std::string& getFile() const { return m_file; }
  int getLine() const { return m_line; }

  // what(false): the message alone. what(true): "Type: message", followed by
  // " [function at file:line]" when the origin is known.
  std::string what(bool detailed = true) const;

 private:
  std::string m_type;
  std::string m_message;
  std::string m_function;
  std::string m_file;
  int m_line;
};

}  // namespace tarnwick::base

// Declares an exception class `Name` derived from `Base` whose type text is its
// own name. Further subclasses pass their type through the protected constructor.
#define TARNWICK_DECLARE_EXCEPTION(Name, Base)                                          \
  class Name : public Base {                                                            \
   public:                                                                              \
    explicit Name(std::string message, std::string function = {}, std::string file = {}, \
                  int line = 0)                                                         \
        : Base(#Name, std::move(message), std::move(function), std::move(file), line) {} \
                                                                                        \
   protected:                                                                           \
    Name(std::string type, std::string message, std::string function, std::string file, \
         int line)                                                                      \
        : Base(std::move(type), std::move(message), std::move(function), std::move(file), \
               line) {}                                                                 \
  }

namespace tarnwick::base {

// The common kinds raised by the library itself.
class RuntimeException : public Exception {
 public:
  explicit RuntimeException(std::string message, std::string function = {}, std::string file = {},
                            int line = 0)
      : Exception("RuntimeException", std::move(message), std::move(function), std::move(file),
                  line) {}

 protected:
  RuntimeException(std::string type, std::string message, std::string function, std::string file,
                   int line)
      : Exception(std::move(type), std::move(message), std::move(function), std::move(file), line) {}
};

TARNWICK_DECLARE_EXCEPTION(IllegalArgumentException, RuntimeException);
TARNWICK_DECLARE_EXCEPTION(IllegalStateException, RuntimeException);
TARNWICK_DECLARE_EXCEPTION(NullPointerException, RuntimeException);
TARNWICK_DECLARE_EXCEPTION(UnsupportedOperationException, RuntimeException);
TARNWICK_DECLARE_EXCEPTION(NumberFormatException, IllegalArgumentException);
TARNWICK_DECLARE_EXCEPTION(IOException, Exception);
TARNWICK_DECLARE_EXCEPTION(FileNotFoundException, IOException);
TARNWICK_DECLARE_EXCEPTION(TimeoutException, Exception);
TARNWICK_DECLARE_EXCEPTION(InterruptedException, Exception);

// An operating-system call failed; the message carries the call and strerror.
class SystemException : public Exception {
 public:
  SystemException(const std::string& call, int error, std::string function = {},
                  std::string file = {}, int line = 0);
  int getErrorCode() const { return m_error; }

 private:
  int m_error;
};

}  // namespace tarnwick::base

// Raises ExType with the message and the location of this statement.
#define TARNWICK_THROW(ExType, message) throw ExType((message), __PRETTY_FUNCTION__, __FILE__, __LINE__)
