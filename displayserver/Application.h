// The top level of kvrDisplayServer: parses the command line, prints the help
// text or runs the server object until it stops.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "CommandLineOptions.h"

class VncServer;

// Exit codes of the display server.
enum : std::int32_t {
  kExitGrabberFailed = 20000,
  kExitScreenFailed = 20001,
  kExitNoListenPort = 20002,
  kExitBadCommandLine = 20003,
};

class Application {
 public:
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // argumentCopies: argc writable buffers, each as long as the longest argument
  // plus one byte.
  std::int32_t run(int argc, char** argv, char** argumentCopies);
  std::int32_t parseOptions(int argc, char** argv, char** argumentCopies);
  std::int32_t startServer(const CommandLineOptions& options);

  const CommandLineOptions& options() const { return options_; }
  // Ends a running server's main loop from any thread (as "stop" does).
  void requestStop();
  // True once the main loop has been entered.
  bool serving() const;

 private:
  std::atomic<VncServer*> server_{nullptr};
  std::unique_ptr<VncServer> ownedServer_;
  CommandLineOptions options_;
  int libraryArgumentCount_ = 0;
};

// What the process reports for a run result: Linux keeps only the low 8 bits
// of an exit status, so a failure whose low byte is 0 would read as success;
// such a code exits as 1.
int processExitStatus(std::int32_t code);
