/*
 * Offers process-wide helpers: a shared property store, compile-time platform checks, a cached
 * machine description and console output. The description is read on first request from the
 * os-release file, uname() and the DMI entries under /sys, and a source that cannot be read leaves
 * its text empty or to a fallback. Console text for both streams passes through writeTo(), where
 * one mutex keeps the calls apart.
 */
#include "tarnwick/system/System.h"

#include <sys/utsname.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "tarnwick/system/StringFormat.h"

namespace tarnwick::system {

namespace {
// One mutex serves stdout and stderr, so texts for the two streams do not mix when both go to the
// same terminal.
std::mutex& consoleMutex() {
  static std::mutex m;
  return m;
}

void writeTo(FILE* f, std::string_view text) {
  std::lock_guard<std::mutex> g(consoleMutex());
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// A file that is missing or unreadable gives an empty text, as does an empty first line.
std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return StringFormat::trim(line);
}

// NAME="Debian GNU/Linux" -> Debian GNU/Linux
std::string osReleaseValue(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Comparing from the line start and including the '=' keeps "NAME" from matching
    // "PRETTY_NAME=" and "VERSION" from matching "VERSION_ID=".
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string v = StringFormat::trim(line.substr(key.size() + 1));
    // At least two characters are required so that a lone quote is not taken for both the opening
    // and the closing one.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

std::string deviceTypeOfChassis(const std::string& chassis) {
  // An empty text becomes 0, which falls to the default and leaves the type empty; "9" gives
  // "laptop".
  int t = std::atoi(chassis.c_str());
  switch (t) {
    case 3: case 4: case 5: case 6: case 7: case 13: case 15: case 16: case 24: case 35:
      return "desktop";
    case 8: case 9: case 10: case 14: case 31: case 32:
      return "laptop";
    case 11: return "handheld";
    case 17: case 23: case 28: case 29: return "server";
    case 30: return "tablet";
    default: return {};
  }
}

std::shared_ptr<System::InfoPlatform> gatherInfoPlatform() {
  auto info = std::make_shared<System::InfoPlatform>();
  std::ifstream in("/etc/os-release");
  std::stringstream ss;
  ss << in.rdbuf();
  info->osName = osReleaseValue(ss.str(), "NAME");
  info->osVersion = osReleaseValue(ss.str(), "VERSION_ID");
  utsname u{};
  if (uname(&u) == 0) {
    // uname() only fills what os-release left empty, so the kernel's name and release stand in for
    // those of the distribution.
    if (info->osName.empty()) info->osName = u.sysname;
    if (info->osVersion.empty()) info->osVersion = u.release;
  }
  const std::string dmi = "/sys/class/dmi/id/";
  info->manufacturer = readFirstLine(dmi + "sys_vendor");
  info->model = readFirstLine(dmi + "product_name");
  info->marketModel = readFirstLine(dmi + "product_family");
  info->serialNumber = readFirstLine(dmi + "product_serial");
  info->uuid = readFirstLine(dmi + "product_uuid");
  info->deviceType = deviceTypeOfChassis(readFirstLine(dmi + "chassis_type"));
  return info;
}
}  // namespace

Properties& System::getProperties() {
  // Never destroyed: pool threads of a library may read it during process exit.
  static Properties* p = new Properties();
  return *p;
}

bool System::isWindows() {
#if defined(_WIN32)
  return true;
#else
  return false;
#endif
}

bool System::isLinux() {
#if defined(__linux__)
  return true;
#else
  return false;
#endif
}

bool System::isMac() {
#if defined(__APPLE__)
  return true;
#else
  return false;
#endif
}

std::shared_ptr<System::InfoPlatform> System::getInfoPlatform() {
  // Never destroyed, like the property store.
  static auto* info = new std::shared_ptr<InfoPlatform>(gatherInfoPlatform());
  return *info;
}

// The text is written by its length and not as a format, so a '%' or a zero byte in it goes out as
// it is.
void System::outText(std::string_view text) { writeTo(stdout, text); }
void System::errText(std::string_view text) { writeTo(stderr, text); }

void System::out(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // Formatting happens before the console mutex is taken; the lock covers only the write and the
  // flush.
  std::string s = StringFormat::vformat(fmt, args);
  va_end(args);
  outText(s);
}

void System::err(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = StringFormat::vformat(fmt, args);
  va_end(args);
  errText(s);
}

}  // namespace tarnwick::system
