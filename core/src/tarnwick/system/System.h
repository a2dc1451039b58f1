// Process-wide services: the shared property store, what platform this is, a
// description of the machine, and console output.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "tarnwick/system/Properties.h"

namespace tarnwick::system {

class System {
 public:
  // A description of this machine; texts are empty where nothing is known.
  struct InfoPlatform {
    std::string osName;        // "Debian GNU/Linux"
    std::string osVersion;     // "12"
    std::string manufacturer;  // board or system vendor
    std::string model;         // product name
    std::string marketModel;   // product family, as marketed
    std::string serialNumber;  // readable by privileged users only on Linux
    std::string uuid;
    std::string deviceType;    // "desktop", "laptop", "server", "tablet", ...
  };

  // The process-wide, thread-safe property store.
  static Properties& getProperties();

  static bool isWindows();
  static bool isLinux();
  static bool isMac();

  // Gathered once, then shared.
  static std::shared_ptr<InfoPlatform> getInfoPlatform();

  // Console output on standard output, flushed, one call at a time.
  static void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static void outText(std::string_view text);
  // The same on standard error.
  static void err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static void errText(std::string_view text);
};

}  // namespace tarnwick::system
