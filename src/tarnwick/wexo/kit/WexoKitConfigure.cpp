/*
 * Turns the host's JSON text into entries of the property store and answers with a configure
 * reply. configure() runs readJson() and turns whatever it throws into the failure reply.
 * readJson() checks the nesting, parses, writes the "wexokit" subtree straight to the store and
 * gathers the other members in a map. applyKey() then translates each of those into a store key,
 * the logging switch or the endpoint choice.
 */
#include "tarnwick/wexo/kit/WexoKitConfigure.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "tarnwick/base/Assert.h"
#include "tarnwick/base/Exception.h"
#include "tarnwick/https/Endpoints.h"
#include "tarnwick/system/BooleanFormat.h"
#include "tarnwick/system/LogManager.h"
#include "tarnwick/system/Properties.h"
#include "tarnwick/system/System.h"
#include "tarnwick/wexo/kit/Failure.h"
#include "tarnwick/wexo/kit/WexoKitHelper.h"

namespace tarnwick::wexo::kit {

using tarnwick::system::BooleanFormat;
using tarnwick::system::LogManager;
using tarnwick::system::Properties;
using tarnwick::system::System;

namespace {

void setSystemProperty(const std::string& key, const std::string& value) {
  System::getProperties().setProperty(key, value);
}

// The JSON reader and the flattening below recurse once per nesting level;
// a configuration never nests deeply, so a text that does is refused before
// it can exhaust the pool thread's stack.
constexpr int kMaxNesting = 256;

// Counts brackets outside string literals only, so "[[[" inside a value adds nothing. Balance is
// not checked here; malformed text is left for the JSON parser to reject.
void checkNesting(const std::string& text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      // Level 256 still passes; the 257th open bracket throws.
      if (++depth > kMaxNesting)
        TARNWICK_THROW(tarnwick::base::IllegalArgumentException,
                       "JSON text nests deeper than " + std::to_string(kMaxNesting) + " levels");
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
}

}  // namespace

// m_enableLogging already holds its initial false here, so this call installs the OFF
// configuration.
WexoKitConfigure::WexoKitConfigure(WexoKitHelper* owner) : m_owner(owner) { configureLogging(); }

bool WexoKitConfigure::configure(const std::string& text) {
  try {
    // Empty text is not parsed: no setting changes and the reply is a success.
    if (!text.empty()) readJson(text);
  } catch (...) {
    m_owner->dispachtEvent(taskError(currentFailureMessage()), failureCode(EventType::Configure),
                           EventType::Configure, true);
    return false;
  }
  // Sent outside the try block, so an exception from this dispatch cannot lead to a second,
  // failing reply.
  m_owner->dispachtEvent(std::string(), 0, EventType::Configure, true);
  return true;
}

void WexoKitConfigure::readJson(const std::string& text) {
  checkNesting(text);
  Node tree;
  std::istringstream in(text);
  boost::property_tree::read_json(in, tree);

  // The map sorts the names and emplace keeps the first value of a duplicate:
  // {"rounds":"1","rounds":"2"} applies "1".
  std::map<std::string, std::string> map;
  for (auto iter = tree.begin(); iter != tree.end(); ++iter) {
    if (iter->first.empty())
      tarnwick::base::tarnwickassert("!iter->first.empty()",
                                     "Json configure: array elements have no names",
                                     __PRETTY_FUNCTION__, __FILE__, __LINE__);
    const Node& member = iter->second;
    if (iter->first == "wexokit") {
      if (member.empty()) setSystemProperty("wexokit", member.data());
      // The empty path drops the "wexokit" prefix: {"wexokit":{"a":{"b":"1"}}} sets "a.b", while
      // the same object under "x" yields "x.a.b".
      flattenToSystemProperties(member, "");
    } else {
      if (member.empty()) map.emplace(iter->first, member.data());
      flattenToMap(member, iter->first, map);
    }
  }
  // Empty values are skipped here, whereas the "wexokit" pass writes them to the store.
  for (const auto& [key, value] : map)
    if (!value.empty()) applyKey(key, value);
}

void WexoKitConfigure::flattenToSystemProperties(const Node& node, const std::string& path) {
  for (const auto& [name, child] : node) {
    const std::string childPath = path.empty() ? name : path + "." + name;
    if (child.empty()) setSystemProperty(childPath, child.data());
    flattenToSystemProperties(child, childPath);
  }
}

void WexoKitConfigure::flattenToMap(const Node& node, const std::string& path,
                                    std::map<std::string, std::string>& map) {
  for (const auto& [name, child] : node) {
    const std::string childPath = path + "." + name;
    // Array elements have empty names, so "a":["x","y"] gives the path "a." twice and the map
    // keeps "x".
    if (child.empty()) map.emplace(childPath, child.data());
    flattenToMap(child, childPath, map);
  }
}

void WexoKitConfigure::applyKey(const std::string& key, const std::string& value) {
  if (key.empty()) return;  // a bare array element names no setting
  if (key == "networkinterface") {
    setSystemProperty("network.interface", value);
  } else if (key == "discoveryinterval") {
    setSystemProperty("refresh.interval", value);
  } else if (key == "discoveryround") {
    setSystemProperty("rounds", value);
  } else if (key == "discoveryhttpuseragent") {
    setSystemProperty("networkdiscovery.httpuseragent.enabled", value);
  } else if (key == "enablelogging") {
    m_enableLogging = BooleanFormat::parse(value, false);
    setSystemProperty("tarnwick.wexo.logging.enabled", BooleanFormat::format(m_enableLogging, true));
    // Must follow the property write above, because with logging on the whole store is handed to
    // the LogManager.
    configureLogging();
  } else if (key == "endpointproduction") {
    tarnwick::box::initEndpointAndOp(BooleanFormat::parse(value, true));
  } else {
    // "fullprotocolinfo", "discoverydatachunksize" and every setting without a
    // key of its own keep their names.
    setSystemProperty(key, value);
  }
}

void WexoKitConfigure::configureLogging() {
  setSystemProperty("tarnwick.util.logging.config.type", "direct");
  if (m_enableLogging) {
    LogManager::setConfiguration(System::getProperties());
    LogManager::resyncConfiguration();
  } else {
    // A separate set, so that the OFF level reaches the LogManager without entering the
    // process-wide store.
    Properties off(Properties::SORTED);
    off.setProperty("tarnwick.wexo.logging.enabled", "FALSE");
    off.setProperty(".level", "OFF");
    LogManager::setConfiguration(off);
  }
}

}  // namespace tarnwick::wexo::kit
