/*
 * Loads a library, looks up one entry and frees the library on unload, after which pointers taken
 * from the binder are no longer valid.
 */
#include "DynamicFunction.h"

DynamicFunction::DynamicFunction(const char* library, const char* entry) { load(library, entry); }

DynamicFunction::~DynamicFunction() { unload(); }

void DynamicFunction::load(const char* library, const char* entry) {
  // Only the pointer is kept, so the string must outlive its use through name().
  name_ = entry;
  module_ = LoadLibraryA(library);
  if (module_ != nullptr) function_ = GetProcAddress(module_, entry);
}

void DynamicFunction::unload() {
  if (module_ != nullptr) FreeLibrary(module_);
  module_ = nullptr;
  function_ = nullptr;
}
