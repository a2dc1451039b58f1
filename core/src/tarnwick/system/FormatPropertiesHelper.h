// Typed reads of a property set: each read returns the default when the key is
// absent, when its value (blanks around it ignored) does not parse, or when the
// value lies outside [min, max].
#pragma once
#include <cstdint>
#include <limits>
#include <string>

#include "tarnwick/system/NumberFormat.h"
#include "tarnwick/system/Properties.h"
#include "tarnwick/system/StringFormat.h"

namespace tarnwick::system {

class FormatPropertiesHelper {
 public:
  // The set must outlive the helper; every read sees its current content.
  explicit FormatPropertiesHelper(const Properties& properties) : m_properties(properties) {}

  std::string getString(const std::string& key, const std::string& defaultValue = {}) const;
  // The value with white space trimmed at both ends.
  std::string getTrimmedString(const std::string& key, const std::string& defaultValue = {}) const;
  bool getBoolean(const std::string& key, bool defaultValue) const;

  template <class T>
  T getNumber(const std::string& key, T defaultValue, T min = std::numeric_limits<T>::lowest(),
              T max = std::numeric_limits<T>::max()) const {
    auto raw = m_properties.getProperty(key);
    if (!raw) return defaultValue;
    T v{};
    if (!NumberFormat::parse(StringFormat::trim(*raw), v) || v < min || v > max)
      return defaultValue;
    return v;
  }

  int32_t getInt32(const std::string& key, int32_t defaultValue,
                   int32_t min = std::numeric_limits<int32_t>::min(),
                   int32_t max = std::numeric_limits<int32_t>::max()) const {
    return getNumber<int32_t>(key, defaultValue, min, max);
  }
  uint32_t getUInt32(const std::string& key, uint32_t defaultValue, uint32_t min = 0,
                     uint32_t max = std::numeric_limits<uint32_t>::max()) const {
    return getNumber<uint32_t>(key, defaultValue, min, max);
  }
  int64_t getInt64(const std::string& key, int64_t defaultValue,
                   int64_t min = std::numeric_limits<int64_t>::min(),
                   int64_t max = std::numeric_limits<int64_t>::max()) const {
    return getNumber<int64_t>(key, defaultValue, min, max);
  }
  uint64_t getUInt64(const std::string& key, uint64_t defaultValue, uint64_t min = 0,
                     uint64_t max = std::numeric_limits<uint64_t>::max()) const {
    return getNumber<uint64_t>(key, defaultValue, min, max);
  }
  double getDouble(const std::string& key, double defaultValue,
                   double min = std::numeric_limits<double>::lowest(),
                   double max = std::numeric_limits<double>::max()) const {
    return getNumber<double>(key, defaultValue, min, max);
  }

 private:
  const Properties& m_properties;
};

}  // namespace tarnwick::system
