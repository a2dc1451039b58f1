// kvrDisplayServer: serves a desktop to VNC viewers.
#include <algorithm>
#include <csignal>
#include <cstring>

#include "Application.h"
#include "kvrwin/virtual_desktop.h"

namespace {
// The argument copies live as long as the process; the RFB library keeps
// pointers into them.
char** g_argumentCopies = nullptr;
}  // namespace

int main(int argc, char** argv) {
  // A viewer that goes away mid-write must cost its connection, not the
  // process; TLS writes go through write() where MSG_NOSIGNAL cannot be given.
  std::signal(SIGPIPE, SIG_IGN);

  std::size_t longest = 0;
  for (int i = 0; i < argc; ++i) longest = std::max(longest, std::strlen(argv[i]));
  // Writable copies for the RFB library's parser; they live as long as the
  // process. There is always a slot for the program name, even when a caller
  // started the program with an empty argument vector.
  const int slots = std::max(argc, 1);
  char** copies = new char*[std::size_t(slots) + 1];
  for (int i = 0; i < slots; ++i) {
    copies[i] = new char[longest + 1];
    copies[i][0] = 0;
  }
  copies[slots] = nullptr;
  g_argumentCopies = copies;

  // The built-in desktop starts with a picture on it, so that a viewer sees
  // something before the first input draws on it.
  kvr::vdesk::VirtualDesktop::instance().paintTestPattern();

  std::int32_t result;
  {
    Application app;
    result = app.run(argc, argv, copies);
  }
  return processExitStatus(result);
}
