/*
 * Keeps the set of open handle objects and turns a HANDLE back into its object only while it is in
 * that set. registerObject adds an object, objectOf looks it up for a wait, and CloseHandle
 * removes and deletes it.
 */
#include <mutex>
#include <unordered_set>

#include "handle_object.h"
#include "kvrwin/process.h"

namespace kvr::win {
namespace {
// Live handles, so that a stale or foreign value is refused instead of being
// dereferenced.
std::mutex g_lock;
std::unordered_set<HandleObject*>& live() {
  static std::unordered_set<HandleObject*> set;
  return set;
}
}  // namespace

HANDLE registerObject(HandleObject* object) {
  std::lock_guard guard(g_lock);
  live().insert(object);
  return object;
}

HandleObject* objectOf(HANDLE handle) {
  auto* obj = static_cast<HandleObject*>(handle);
  std::lock_guard guard(g_lock);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || live().count(obj) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return obj;
}

}  // namespace kvr::win

BOOL CloseHandle(HANDLE handle) {
  auto* obj = static_cast<kvr::win::HandleObject*>(handle);
  {
    std::lock_guard guard(kvr::win::g_lock);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || kvr::win::live().erase(obj) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  // The object has already left the set, so a second close fails, and its destructor runs without
  // the lock held.
  delete obj;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  kvr::win::HandleObject* obj = kvr::win::objectOf(handle);
  if (obj == nullptr) return WAIT_FAILED;
  // Waits without the lock, so other handle calls can go on. The handle must stay open until the
  // wait returns.
  return obj->wait(milliseconds);
}
