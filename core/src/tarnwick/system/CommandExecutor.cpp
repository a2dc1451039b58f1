#include "tarnwick/system/CommandExecutor.h"

#include <sys/wait.h>

#include <cstdio>

namespace tarnwick::system {

bool CommandExecutor::run_exe(const std::string& commandLine, CommandInfo& info,
                              std::size_t outputLimit) {
  info = CommandInfo();
  info.m_commandLine = commandLine;
  // "e": the pipe is close-on-exec, so concurrent commands don't inherit it.
  FILE* pipe = popen(commandLine.c_str(), "re");
  if (!pipe) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
    size_t room = outputLimit - info.m_output.size();
    if (n > room) {
      info.m_truncated = true;
      n = room;
    }
    info.m_output.append(buf, n);  // keep reading past the limit so the child can finish
  }
  int status = pclose(pipe);
  info.m_exitCode = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return true;
}

}  // namespace tarnwick::system
