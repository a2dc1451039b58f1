/*
 * Parses the command line, then either prints the help text or starts the VNC server and returns
 * its result as an exit code. Options not known here are copied back into the caller's argument
 * buffers, and options_ carries pointers to those buffers and their count on to the server.
 * startServer() brings the server up in fixed steps and stops at the first that fails. The atomic
 * server_ pointer is the way in for requestStop() and serving(), which do nothing or report false
 * while it is null.
 */
#include "Application.h"

#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/replace.hpp>
#include <boost/program_options.hpp>
#include <cstring>
#include <iostream>
#include <sstream>

#include "VncServer.h"
#include "rfb.h"

namespace po = boost::program_options;

namespace {
// The default Unix style plus long options written with a single dash.
constexpr int kCommandLineStyle = po::command_line_style::unix_style | po::command_line_style::allow_long_disguise;
// unix_style is 1015 and allow_long_disguise 4096, together 5111; the build stops if the library's
// flags ever add up differently.
static_assert(kCommandLineStyle == 5111);
}  // namespace

// POSIX hands only the low eight bits of an exit status to the parent, so 256 would look like
// success. Such codes become 1, while 0 and 3, for example, pass unchanged.
int processExitStatus(std::int32_t code) {
  return (code != 0 && (code & 0xFF) == 0) ? 1 : code;
}

Application::Application() = default;

Application::~Application() {
  VncServer* server = server_.load();
  // The RDP session is stopped while the server that holds it still exists. server_ is cleared
  // before the object is destroyed, so later calls to requestStop() find null.
  if (server != nullptr && (options_.rdp || options_.hyperv)) server->rdp().stop();
  server_.store(nullptr);
  ownedServer_.reset();
}

void Application::requestStop() {
  if (VncServer* s = server_.load()) s->requestStop();
}

bool Application::serving() const {
  VncServer* s = server_.load();
  return s != nullptr && s->inMainLoop();
}

std::int32_t Application::parseOptions(int argc, char** argv, char** argumentCopies) {
  libraryArgumentCount_ = argc;
  // Points into this object, so the count can still be corrected after parsing and the Application
  // must outlive the users of the pointer.
  options_.argumentCount = &libraryArgumentCount_;
  options_.argumentCopies = argumentCopies;
  std::size_t longest = 0;
  // The longest original argument bounds what is copied back later; each buffer in argumentCopies
  // needs room for that length plus the closing zero.
  for (int i = 0; i < argc; ++i) longest = std::max(longest, std::strlen(argv[i]));

  // Parsing fills a copy, so a bad command line leaves options_ without half-read values. The copy
  // is taken after the two pointers are set and thus carries them along.
  CommandLineOptions parsed = options_;
  po::options_description desc("Allowed options", 80, 40);
  // clang-format off
  desc.add_options()
    ("help", "print this help text")
    ("listen", po::value<std::string>(&parsed.listen), "arg='adapter-ip', server starts at given adapter")
    ("clip", po::value<std::vector<std::int32_t>>(&parsed.clip)->multitoken(),
        "arg='W H X Y', show only subregion with size WxH and offset +X+Y")
    ("viewonly", po::bool_switch(&parsed.viewonly), "all VNC clients can only watch")
    ("interactive", po::bool_switch(&parsed.interactive), "accept commands entered on stdin")
    ("rdp", po::bool_switch(&parsed.rdp), "connect to a RDP server")
    ("hyperv", po::bool_switch(&parsed.hyperv), "connect to a HyperV server")
    ("targetip", po::value<std::string>(&parsed.targetip), "arg='target-ip', RDP/HyperV target ip")
    ("targetport", po::value<std::int32_t>(&parsed.targetport), "arg='target-port', RDP/HyperV target port")
    ("username", po::value<std::string>(&parsed.username), "user name for RDP/HyperV authentification")
    ("domain", po::value<std::string>(&parsed.domain), "domain for RDP/HyperV authentification")
    ("targetpasswd", po::value<std::string>(&parsed.targetpasswd), "password for RDP/HyperV authentification")
    ("savebandwidth", po::bool_switch(&parsed.savebandwidth),
        "save bandwidth while using some flags of the rdp server");
  // clang-format on
  std::vector<std::string> rest;
  po::variables_map vm;
  try {
    po::parsed_options result =
        po::command_line_parser(argc, argv).options(desc).style(kCommandLineStyle).allow_unregistered().run();
    // Keeps the unknown options and the positional texts in their order; the ones described above
    // are left out.
    rest = po::collect_unrecognized(result.options, po::include_positional);
    po::store(result, vm);
    po::notify(vm);
  } catch (const po::error&) {
    return kExitBadCommandLine;
  }
  // The area is four numbers; fewer cannot be read as one.
  if (!parsed.clip.empty() && parsed.clip.size() < 4) return kExitBadCommandLine;

  options_ = parsed;
  // The extra one is the program name, which keeps index 0. With two remaining texts the count is
  // 3 and they take indexes 1 and 2.
  libraryArgumentCount_ = int(rest.size()) + 1;
  auto copy = [&](int index, const std::string& text) {
    const std::size_t n = std::min(text.size(), longest);
    std::memcpy(argumentCopies[index], text.data(), n);
    argumentCopies[index][n] = 0;
  };
  copy(0, argc > 0 ? argv[0] : "");
  for (std::size_t i = 0; i < rest.size(); ++i) copy(int(i) + 1, rest[i]);
  if (vm.count("help")) {
    std::ostringstream text;
    text << desc;
    std::string help = text.str();
    // Boost prints long options with two dashes, while the style above also accepts one:
    // "--listen" is shown as "-listen".
    boost::replace_all(help, "--", "-");
    options_.helpText = help;
  }
  return 0;
}

std::int32_t Application::run(int argc, char** argv, char** argumentCopies) {
  if (parseOptions(argc, argv, argumentCopies) == kExitBadCommandLine) return kExitBadCommandLine;
  // A filled help text is the only sign that help was asked for, as parseOptions() returns 0 in
  // both cases.
  if (options_.helpText.empty()) return startServer(options_);
  std::cout << options_.helpText << std::endl;
  std::cout << "These options are allowed and passed to kvrDisplayServer:" << std::endl;
  // Pending text has to leave both streams before descriptor 2 is redirected. From then on,
  // anything written to standard error lands in standard output, behind the lines printed so far.
  std::cout.flush();
  std::cerr.flush();
  ::dup2(1, 2);
  rfbPrintUsage();
  std::cout << std::endl << "If no port is given,  5900 is used." << std::endl;
  std::cout << std::endl << "Interactive commands:" << std::endl;
  std::cout << "stop\t\tstop the server." << std::endl;
  std::cout << "clip W H X Y\tshow only subregion with size WxH and offset +X+Y" << std::endl;
  std::cout << "viewonly\tenable viewonly mode" << std::endl;
  std::cout << "noviewonly\tdisable viewonly mode" << std::endl;
  return 0;
}

std::int32_t Application::startServer(const CommandLineOptions& options) {
  ownedServer_ = std::make_unique<VncServer>();
  VncServer& server = *ownedServer_;
  // Published before the setup steps, so a stop request can reach the server while it is still
  // starting.
  server_.store(&server);
  server.setViewOnly(options.viewonly);
  rfbWriteLog("Initialize frame buffer and create image\n");
  if (server.initGrabber(options.clipArea(), options.rdp ? 3 : 2) != 0) return kExitGrabberFailed;
  if (options.rdp || options.hyperv) {
    // A failing session's own code is returned unchanged, unlike the other steps, which map to
    // fixed exit codes. The server object stays until the destructor or the next start.
    const std::int32_t rc = server.startRdpSession(options);
    if (rc != 0) return rc;
  }
  rfbWriteLog("Initialize screen\n");
  if (server.createScreen(options) != 0) return kExitScreenFailed;
  rfbWriteLog("Initialize tiles\n");
  if (server.hasListenPort()) {
    rfbWriteLog("run vncserver loop\n");
    return server.run(options.interactive);
  }
  rfbSetLogEnabled(true);
  rfbWriteLog("Error: could not obtain listening port.\n");
  return kExitNoListenPort;
}
