// Runs a fixed command line through the shell and captures its standard output.
// The command line is given to /bin/sh as is: it must never contain text from
// outside the program.
#pragma once
#include <cstddef>
#include <string>

namespace tarnwick::system {

class CommandInfo {
 public:
  const std::string& getCommandLine() const { return m_commandLine; }
  // Standard output as captured (at most the executor's limit).
  const std::string& getOutput() const { return m_output; }
  // The exit status, or -1 when the command could not run or was killed.
  int getExitCode() const { return m_exitCode; }
  bool isTruncated() const { return m_truncated; }

 private:
  friend class CommandExecutor;
  std::string m_commandLine;
  std::string m_output;
  int m_exitCode = -1;
  bool m_truncated = false;
};

class CommandExecutor {
 public:
  static constexpr std::size_t DEFAULT_OUTPUT_LIMIT = 1 << 20;
  // Runs commandLine, waits for it and fills info. False when the command could
  // not be started; otherwise true, whatever its exit status.
  static bool run_exe(const std::string& commandLine, CommandInfo& info,
                      std::size_t outputLimit = DEFAULT_OUTPUT_LIMIT);
};

}  // namespace tarnwick::system
