// Every call of the layer first asks the virtual desktop whether a test set
// it to fail; a failing call sets the thread's last error like Windows does.
#pragma once
#include "kvrwin/types.h"
#include "kvrwin/virtual_desktop.h"

namespace kvr::vdesk {
inline bool injectedFailure(Call call) {
  std::uint32_t error = 0;
  if (!VirtualDesktop::instance().shouldFail(call, error)) return false;
  SetLastError(error);
  return true;
}
}  // namespace kvr::vdesk
