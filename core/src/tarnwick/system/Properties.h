// Properties: a thread-safe set of text keys and values. The text format read
// by load(): one "key=value" per line, LF or CRLF line ends; blanks around the
// key and before the value are dropped; empty lines and lines starting with '#'
// or '!' are comments; a line without '=' is a key with an empty value; a later
// occurrence of a key replaces the earlier one. There are no escapes.
#pragma once
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::system {

class Properties {
 public:
  // How keys are kept: in byte order of the keys, or in order of first insertion.
  enum ContainerType { SORTED = 0, INSERTION_ORDER = 1 };

  explicit Properties(int containerType = SORTED);
  Properties(const Properties& other);
  Properties& operator=(const Properties& other);

  int getContainerType() const { return m_type; }

  std::optional<std::string> getProperty(const std::string& key) const;
  std::string getPropertyWithDefault(const std::string& key, const std::string& defaultValue) const;
  bool hasProperty(const std::string& key) const;
  void setProperty(const std::string& key, const std::string& value);
  bool removeProperty(const std::string& key);
  void clear();
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // Keys in container order.
  std::vector<std::string> keys() const;
  // Calls fn for every entry in container order on a snapshot (fn may use this).
  void forEach(const std::function<void(const std::string&, const std::string&)>& fn) const;
  // The entries whose key starts with prefix, with the prefix cut off.
  Properties subset(const std::string& prefix) const;
  // Copies every entry of other into this set.
  void putAll(const Properties& other);

  // Adds the entries of a text in the format above.
  void load(std::string_view text);
  void load(std::istream& in);
  // Reads a file; false when it cannot be opened.
  bool loadFile(const std::string& path);
  // The entries as text in the same format, "\n" line ends.
  std::string store() const;

 private:
  std::vector<std::pair<std::string, std::string>> snapshot() const;

  int m_type;
  mutable std::shared_mutex m_mutex;
  std::map<std::string, std::string> m_map;
  std::vector<std::string> m_order;  // INSERTION_ORDER only
};

}  // namespace tarnwick::system
