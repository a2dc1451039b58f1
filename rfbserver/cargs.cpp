// The library's own command-line options and their usage text.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "rfb.h"

namespace {

// Decimal reading as atoi does it (leading blanks, a sign, digits up to the
// first other character, 0 without digits), but clamped instead of overflowing.
long long readNumber(const char* text) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  // The sign is consumed in either case; only a minus sets the flag.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long v = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    // Further digits are skipped once v reaches 100000000000, so fourteen nines yield
    // 999999999999. That cannot overflow and still lies beyond the limits the callers test.
    if (v < 100000000000LL) v = v * 10 + (*p - '0');
    ++p;
  }
  return negative ? -v : v;
}

// Leaves out untouched on refusal. Text without digits reads as 0 and is accepted, and "5901x"
// gives 5901.
bool readPort(const char* text, int& out) {
  const long long v = readNumber(text);
  if (v < 0 || v > 65535) return false;
  out = int(v);
  return true;
}

// The upper limit is the largest 32-bit int, so the narrowing below loses nothing.
bool readDelay(const char* text, int& out) {
  const long long v = readNumber(text);
  if (v < 0 || v > 0x7FFFFFFF) return false;
  out = int(v);
  return true;
}

// Unlike the port and delay readers this one never fails: values out of range are clamped to plus
// or minus 0x7FFFFFFF.
int readInt(const char* text) {
  const long long v = readNumber(text);
  return int(v > 0x7FFFFFFF ? 0x7FFFFFFF : v < -0x7FFFFFFF ? -0x7FFFFFFF : v);
}

// A backslash makes the next character literal; one at the very end is dropped.
char* unescapePassword(const char* text) {
  const std::size_t len = std::strlen(text);
  // The output is never longer than the input, so this size always suffices. The caller owns the
  // array and must release it with delete[].
  char* out = new char[len + 1];
  std::size_t o = 0;
  for (std::size_t i = 0; i < len; ++i) {
    // Skips the backslash and copies what follows: a\:b becomes a:b, and a doubled backslash
    // becomes a single one.
    if (text[i] == '\\') {
      if (++i == len) break;
    }
    out[o++] = text[i];
  }
  out[o] = 0;
  return out;
}

// Closes the gap by moving pointers only; the strings stay where they are. With 4 arguments,
// removing 2 at index 1 moves argv[3] to argv[1] and leaves a count of 2.
void removeTokens(int* argc, char** argv, int at, int count) {
  for (int i = at; i + count < *argc; ++i) argv[i] = argv[i + count];
  *argc -= count;
}

}  // namespace

void rfbFreePasswordList(rfbScreenInfoPtr screen) {
  // The installed check tells what passwordData is: only with the list check is it an owned array.
  // With "-rfbauth" it points at an argument string, which must not be deleted.
  if (screen->onCheckPassword != rfbPasswordListCheck) return;
  char** list = static_cast<char**>(screen->passwordData);
  for (char** p = list; p && *p; ++p) delete[] *p;
  delete[] list;
  screen->passwordData = nullptr;
}

void rfbPrintUsage() {
  std::cout.flush();  // keep the order of both streams when they share a pipe
  std::cerr << "-rfbport port          TCP port for RFB protocol\n"
               "-rfbwait time          max time in ms to wait for RFB client\n"
               "-rfbauth passwd-file   use authentication on RFB protocol\n"
               "                       (use 'storepasswd' to create a password file)\n"
               "-rfbversion 3.x        Set the version of the RFB we choose to advertise\n"
               "-permitfiletransfer    permit file transfer support\n"
               "-passwd plain-password use authentication \n"
               "                       (use plain-password as password, USE AT YOUR RISK)\n"
               "-deferupdate time      time in ms to defer updates (default 40)\n"
               "-deferptrupdate time   time in ms to defer pointer updates (default none)\n"
               "-desktop name          VNC desktop name (default \"RfbServer\")\n"
               "-alwaysshared          always treat new clients as shared\n"
               "-nevershared           never treat new clients as shared\n"
               "-dontdisconnect        don't disconnect existing clients when a new non-shared\n"
               "                       connection comes in (refuse new connection instead)\n"
               "-httpdir dir-path      enable http server using dir-path home\n"
               "-httpport portnum      use portnum for http connection\n"
               "-enablehttpproxy       enable http proxy support\n"
               "-progressive height    enable progressive updating for slow links\n"
               "-listen ipaddr         listen for connections only on network interface with\n"
               "                       addr ipaddr. '-listen localhost' and hostname work too.\n";
  std::cerr.flush();
}

// Consumes the library's options and leaves the others in argv, in order, for the application.
// Several settings keep pointers into the argument strings, so those must outlive their use by the
// screen. On a false return, options handled earlier have already been applied and removed.
bool rfbParseArguments(rfbScreenInfoPtr screen, int* argc, char** argv) {
  if (argc == nullptr) return true;
  int i = 1;
  while (i < *argc) {
    const char* a = argv[i];
    auto is = [a](const char* name) { return std::strcmp(a, name) == 0; };
    if (is("-help")) {
      rfbPrintUsage();
      return false;
    }
    static const char* const withValue[] = {"-rfbport",   "-rfbwait",        "-rfbauth",  "-rfbversion",
                                            "-passwd",    "-deferupdate",    "-deferptrupdate",
                                            "-desktop",   "-httpdir",        "-httpport", "-progressive",
                                            "-listen",    "-sslkeyfile",     "-sslcertfile"};
    bool takesValue = false;
    for (const char* name : withValue) takesValue = takesValue || is(name);
    if (takesValue) {
      // An option that needs a value but stands last is an error, and the usage text is printed.
      if (i + 1 >= *argc) {
        rfbPrintUsage();
        return false;
      }
      const char* v = argv[i + 1];
      bool ok = true;
      if (is("-rfbport")) {
        ok = readPort(v, screen->rfbPort);
        // The given port also turns autoprobing on, making it the first port to try.
        if (ok) screen->autoProbePort = true;
      } else if (is("-rfbwait")) {
        ok = readDelay(v, screen->clientWaitMs);
      } else if (is("-rfbauth")) {
        // Must come before onCheckPassword changes, since the release recognises an owned list by
        // that hook. Thus the last of "-rfbauth" and "-passwd" wins without leaking the earlier
        // list.
        rfbFreePasswordList(screen);
        screen->passwordData = const_cast<char*>(v);
        screen->onCheckPassword = rfbPasswordFileCheck;
      } else if (is("-rfbversion")) {
        int major = 0, minor = 0;
        // Text that does not hold two numbers leaves the version as it was, but the option is
        // still consumed.
        if (std::sscanf(v, "%d.%d", &major, &minor) == 2) {
          screen->protocolMajor = major;
          screen->protocolMinor = minor;
        }
      } else if (is("-passwd")) {
        rfbFreePasswordList(screen);
        char* pw = unescapePassword(v);
        char** list = new char*[2];
        // An empty password gives a list with no entries, as null ends the list; its unused text
        // is freed just below.
        list[0] = *pw ? pw : nullptr;
        list[1] = nullptr;
        if (!*pw) delete[] pw;
        screen->passwordData = list;
        screen->onCheckPassword = rfbPasswordListCheck;
      } else if (is("-deferupdate")) {
        ok = readDelay(v, screen->deferUpdateMs);
      } else if (is("-deferptrupdate")) {
        ok = readDelay(v, screen->deferPointerMs);
      } else if (is("-desktop")) {
        screen->desktopTitle = v;
      } else if (is("-httpdir")) {
        screen->httpDirectory = v;
      } else if (is("-httpport")) {
        ok = readPort(v, screen->httpServicePort);
      } else if (is("-progressive")) {
        screen->progressiveHeight = readInt(v);
      } else if (is("-listen")) {
        // Fails without the usage text, unlike a bad port or delay.
        if (!rfbParseListenAddress(v, &screen->listenAddress)) return false;
      } else if (is("-sslkeyfile")) {
        screen->sslKeyFile = v;
      } else if (is("-sslcertfile")) {
        screen->sslCertFile = v;
      }
      if (!ok) {
        // A port or delay that cannot be one is refused like a missing value.
        rfbPrintUsage();
        return false;
      }
      // The index stays put because the next argument has moved into this place; advancing would
      // skip it.
      removeTokens(argc, argv, i, 2);
      continue;
    }
    if (is("-permitfiletransfer")) {
      screen->fileTransferAllowed = true;
    } else if (is("-alwaysshared")) {
      screen->alwaysShared = true;
    } else if (is("-nevershared")) {
      screen->neverShared = true;
    } else if (is("-dontdisconnect")) {
      screen->dontDisconnect = true;
    } else if (is("-enablehttpproxy")) {
      screen->httpEnableProxyConnect = true;
    } else {
      // Unknown arguments are stepped over, not rejected.
      ++i;
      continue;
    }
    removeTokens(argc, argv, i, 1);
  }
  // Decided after the loop, when both options have been seen: naming either file turns the default
  // credentials off.
  screen->useDefaultCredentials = screen->sslCertFile == nullptr && screen->sslKeyFile == nullptr;
  return true;
}
