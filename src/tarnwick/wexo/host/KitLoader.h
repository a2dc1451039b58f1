// Loads the kit with dlopen and binds its seven exports by their plain names.
// unload() (or the destructor) runs the kit's teardown, which waits for its
// outstanding work and replies.
#pragma once
#include <dlfcn.h>

#include <string>

#include "tarnwick/wexo/kit/WexoKit.h"

namespace wexohost {

class KitLoader {
 public:
  KitLoader() = default;
  ~KitLoader() { unload(); }
  KitLoader(const KitLoader&) = delete;
  KitLoader& operator=(const KitLoader&) = delete;

  // False with *error set when the library or one of its exports is missing.
  bool load(const std::string& path, std::string* error = nullptr) {
    unload();
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
      const char* e = dlerror();
      if (error) *error = e ? e : "dlopen failed";
      return false;
    }
    return bind(setHandler, "setWexoKitEventHandler", error) &&
           bind(configure, "configureWexoKit", error) &&
           bind(interfaces, "getNetworkInterfaces", error) && bind(start, "startWexoKit", error) &&
           bind(refresh, "refreshWexoKitDiscovery", error) && bind(stop, "stopWexoKit", error) &&
           bind(version, "getWexoKitVersion", error);
  }

  void unload() {
    if (m_handle) dlclose(m_handle);
    m_handle = nullptr;
  }

  decltype(&setWexoKitEventHandler) setHandler = nullptr;
  decltype(&configureWexoKit) configure = nullptr;
  decltype(&getNetworkInterfaces) interfaces = nullptr;
  decltype(&startWexoKit) start = nullptr;
  decltype(&refreshWexoKitDiscovery) refresh = nullptr;
  decltype(&stopWexoKit) stop = nullptr;
  decltype(&getWexoKitVersion) version = nullptr;

 private:
  template <class Fn>
  bool bind(Fn& fn, const char* name, std::string* error) {
    fn = reinterpret_cast<Fn>(dlsym(m_handle, name));
    if (!fn && error) *error = std::string("missing export ") + name;
    return fn != nullptr;
  }

  void* m_handle = nullptr;
};

}  // namespace wexohost
