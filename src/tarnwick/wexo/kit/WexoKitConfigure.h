// WexoKitConfigure turns the host's JSON configuration into entries of the
// process-wide property store, applies the logging switch, and lists the
// network interfaces the kit could scan. Replies go through the owner.
#pragma once
#include <map>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace tarnwick::wexo::kit {

class WexoKitHelper;

class WexoKitConfigure {
 public:
  using Node = boost::property_tree::ptree;

  // Switches the library's logging off.
  explicit WexoKitConfigure(WexoKitHelper* owner);

  // Applies the text and sends exactly one configure reply (0 or -103); false
  // when it failed. Properties applied before a failure stay set.
  bool configure(const std::string& text);
  // Sends exactly one networkinterfaces reply (0 or -105). Takes no kit lock.
  void listNetworkInterfaces();

  // The two passes: "wexokit" members straight into the store, every other
  // member through the key table in byte order of the dotted names.
  void readJson(const std::string& text);
  static void flattenToSystemProperties(const Node& node, const std::string& path);
  static void flattenToMap(const Node& node, const std::string& path,
                           std::map<std::string, std::string>& map);
  void configureLogging();

  bool isLoggingEnabled() const { return m_enableLogging; }

 private:
  void applyKey(const std::string& key, const std::string& value);

  bool m_enableLogging = false;
  WexoKitHelper* m_owner;
};

// The name of a data-link type number ("unknown dlt" beyond the table).
const char* dataLinkTypeName(int dataLinkType);

}  // namespace tarnwick::wexo::kit
