// The objects behind the layer's HANDLE values. A HANDLE is a pointer to one of
// these; CloseHandle deletes it and WaitForSingleObject asks it to wait.
#pragma once
#include "kvrwin/types.h"

namespace kvr::win {

class HandleObject {
 public:
  virtual ~HandleObject() = default;
  // WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED (with SetLastError).
  virtual DWORD wait(DWORD milliseconds) = 0;
};

// The object of a handle, or null (with ERROR_INVALID_HANDLE set) for null,
// INVALID_HANDLE_VALUE or a handle this layer did not make.
HandleObject* objectOf(HANDLE handle);
HANDLE registerObject(HandleObject* object);

}  // namespace kvr::win
