/*
 * Turns a node into text and compares two nodes; both methods treat a hardware address that is
 * present but empty like a missing one.
 */
#include "tarnwick/discovery/InetNode.h"

namespace tarnwick::discovery {

std::string InetNode::toString() const {
  std::string text;
  if (m_address) text = m_address->toString();
  if (hasHardwareAddress()) {
    if (!text.empty()) text += ' ';
    text.append(1, '(').append(m_hardwareAddress->toString()).append(1, ')');
  }
  return text.empty() ? "(none)" : text;
}

bool InetNode::equals(const InetNode& other) const {
  // Each pointer is tested before it is dereferenced, so nodes with parts missing compare without
  // touching a null pointer.
  const bool sameAddress = (!m_address && !other.m_address) ||
                           (m_address && other.m_address && m_address->equals(*other.m_address));
  const bool sameHw = (!hasHardwareAddress() && !other.hasHardwareAddress()) ||
                      (hasHardwareAddress() && other.hasHardwareAddress() &&
                       m_hardwareAddress->equals(*other.m_hardwareAddress));
  return sameAddress && sameHw;
}

}  // namespace tarnwick::discovery
