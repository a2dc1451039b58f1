/*
 * Stores text pairs in a map behind a reader-writer lock and converts them from and to "key=value"
 * lines. An insertion-ordered set also keeps its keys in a vector, which has to hold exactly the
 * keys of the map. Whole-set reads such as forEach(), subset() and store() work on a snapshot
 * copied under one shared lock, so the lock is free again while the entries are processed. Loading
 * adds entries one at a time through setProperty(), on top of what is already there.
 */
#include "tarnwick/system/Properties.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

namespace tarnwick::system {

namespace {
// '\r' is not included; load() takes a single one off the line end itself.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

// Any number other than INSERTION_ORDER gives a sorted set.
Properties::Properties(int containerType)
    : m_type(containerType == INSERTION_ORDER ? INSERTION_ORDER : SORTED) {}

// The members are copied in the body, not in an initializer list, because the other set's lock
// must be held first. The mutex is not copied; each set has its own.
Properties::Properties(const Properties& other) {
  std::shared_lock<std::shared_mutex> g(other.m_mutex);
  m_type = other.m_type;
  m_map = other.m_map;
  m_order = other.m_order;
}

Properties& Properties::operator=(const Properties& other) {
  if (this == &other) return *this;
  // Copying first means the two locks are never held together, so a = b in one thread and b = a in
  // another cannot block each other.
  Properties copy(other);
  std::unique_lock<std::shared_mutex> g(m_mutex);
  m_type = copy.m_type;
  m_map = std::move(copy.m_map);
  m_order = std::move(copy.m_order);
  return *this;
}

std::optional<std::string> Properties::getProperty(const std::string& key) const {
  std::shared_lock<std::shared_mutex> g(m_mutex);
  auto it = m_map.find(key);
  if (it == m_map.end()) return std::nullopt;
  return it->second;
}

std::string Properties::getPropertyWithDefault(const std::string& key,
                                               const std::string& defaultValue) const {
  auto v = getProperty(key);
  return v ? *v : defaultValue;
}

bool Properties::hasProperty(const std::string& key) const {
  std::shared_lock<std::shared_mutex> g(m_mutex);
  return m_map.count(key) != 0;
}

void Properties::setProperty(const std::string& key, const std::string& value) {
  std::unique_lock<std::shared_mutex> g(m_mutex);
  auto [it, inserted] = m_map.insert_or_assign(key, value);
  (void)it;
  // Overwriting a value keeps the key's first position; only a new key goes to the end. Removing a
  // key and setting it again therefore moves it last.
  if (inserted && m_type == INSERTION_ORDER) m_order.push_back(key);
}

bool Properties::removeProperty(const std::string& key) {
  std::unique_lock<std::shared_mutex> g(m_mutex);
  if (m_map.erase(key) == 0) return false;
  // The find cannot miss, because the key was just erased from the map and both containers hold
  // the same keys. The search is linear in the number of entries.
  if (m_type == INSERTION_ORDER) m_order.erase(std::find(m_order.begin(), m_order.end(), key));
  return true;
}

void Properties::clear() {
  std::unique_lock<std::shared_mutex> g(m_mutex);
  m_map.clear();
  m_order.clear();
}

std::size_t Properties::size() const {
  std::shared_lock<std::shared_mutex> g(m_mutex);
  return m_map.size();
}

std::vector<std::pair<std::string, std::string>> Properties::snapshot() const {
  std::shared_lock<std::shared_mutex> g(m_mutex);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(m_map.size());
  if (m_type == INSERTION_ORDER) {
    for (const auto& k : m_order) out.emplace_back(k, m_map.at(k));
  } else {
    for (const auto& kv : m_map) out.emplace_back(kv.first, kv.second);
  }
  return out;
}

std::vector<std::string> Properties::keys() const {
  std::vector<std::string> out;
  for (auto& kv : snapshot()) out.push_back(std::move(kv.first));
  return out;
}

void Properties::forEach(
    const std::function<void(const std::string&, const std::string&)>& fn) const {
  // No lock is held during the calls, so fn may change this set; the loop still goes through the
  // entries as they were at the start.
  for (const auto& kv : snapshot()) fn(kv.first, kv.second);
}

// With the prefix "db.", "db.host" becomes "host"; a key equal to the prefix becomes the empty
// key.
Properties Properties::subset(const std::string& prefix) const {
  Properties out(m_type);
  for (const auto& kv : snapshot())
    if (kv.first.compare(0, prefix.size(), prefix) == 0)
      out.setProperty(kv.first.substr(prefix.size()), kv.second);
  return out;
}

void Properties::putAll(const Properties& other) {
  if (this == &other) return;
  // Each entry is locked on its own, so another thread may see the merge half done.
  for (const auto& kv : other.snapshot()) setProperty(kv.first, kv.second);
}

void Properties::load(std::string_view text) {
  // A byte-order mark in front of the first key is not part of it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // The last line may lack a line end; then the rest of the text is consumed, which ends the
    // loop.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view body = trimBlanks(line);
    if (body.empty() || body.front() == '#' || body.front() == '!') continue;
    // The first '=' separates, so "a=b=c" gives the key "a" and the value "b=c". Only leading
    // blanks are cut from the value; trailing ones are kept.
    size_t eq = line.find('=');
    std::string_view key = trimBlanks(line.substr(0, eq));
    std::string_view value;
    if (eq != std::string_view::npos) {
      value = line.substr(eq + 1);
      while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
    }
    setProperty(std::string(key), std::string(value));
  }
}

void Properties::load(std::istream& in) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  load(std::string_view(text));
}

bool Properties::loadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The set is left untouched when the file cannot be opened.
  if (!in) return false;
  load(in);
  return true;
}

std::string Properties::store() const {
  std::string out;
  for (const auto& kv : snapshot()) out += kv.first + "=" + kv.second + "\n";
  return out;
}

}  // namespace tarnwick::system
