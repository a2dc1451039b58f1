/*
 * Checks that a DynamicFunction finds an entry by library and entry name, and that a binder left
 * empty can still be called. The first two tests map the test library to a name before they bind
 * through it. The last one looks at the binders in kvr::entry and compares them with what
 * LoadLibraryA and GetProcAddress give on the machine at hand, so it holds whether or not those
 * libraries are installed.
 */
#include <gtest/gtest.h>

#include "DynamicFunction.h"
#include "EntryPoints.h"

namespace {
// Maps the name before a binder looks it up, so a test declares this ahead of its first
// DynamicFunction.
struct Mapped {
  Mapped() { kvr::winlib::mapLibrary("KvrTest.DLL", KVR_CAPTURE_TESTLIB); }
};
}  // namespace

TEST(DynamicFunction, BindsAnEntryOfALibraryLoadedByName) {
  Mapped mapped;
  DynamicFunction add("kvrtest.dll", "kvr_test_add");  // Windows names ignore case
  ASSERT_FALSE(add.empty());
  EXPECT_NE(add.module(), nullptr);
  EXPECT_STREQ(add.name(), "kvr_test_add");
  EXPECT_EQ(add.as<int(int, int)>()(2, 40), 42);
  add.unload();
  EXPECT_TRUE(add.empty());
  EXPECT_EQ(add.module(), nullptr);
  // An unloaded binder is still callable: the call ends in a stub that gives 0, not 42.
  EXPECT_EQ(add.as<int(int, int)>()(2, 40), 0);
  add.load("KvrTest.DLL", "kvr_test_add");
  EXPECT_EQ(add.as<int(int, int)>()(1, 1), 2);
}

TEST(DynamicFunction, MissingLibraryOrEntryLeavesTheBinderEmpty) {
  Mapped mapped;
  struct Case {
    const char* library;
    const char* entry;
    // A missing entry still leaves the module loaded; only a missing library gives a null module.
    bool module;
    DWORD error;
  };
  const Case cases[] = {
      {"NoSuchLibrary.DLL", "anything", false, ERROR_MOD_NOT_FOUND},
      {"KvrTest.DLL", "no_such_entry", true, ERROR_PROC_NOT_FOUND},
  };
  for (const auto& c : cases) {
    // Cleared so that the code read below comes from this construction and not from the case
    // before.
    SetLastError(0);
    DynamicFunction f(c.library, c.entry);
    EXPECT_TRUE(f.empty()) << c.library;
    EXPECT_EQ(f.module() != nullptr, c.module) << c.library;
    EXPECT_EQ(GetLastError(), c.error) << c.library;
    EXPECT_EQ(f.as<int(int, int)>()(2, 3), 0);  // the stub
    EXPECT_EQ(f.as<void*(const char*)>()("x"), nullptr);
    f.as<void(int)>()(1);
  }
}

TEST(DynamicFunction, StartUpBindersAreEmptyExactlyWhereTheirLibraryIsMissing) {
  struct Case {
    const DynamicFunction& binder;
    const char* library;
    const char* entry;
  };
  const Case cases[] = {
      {kvr::entry::freerdp_connect, "libfreerdp-core.dll", "freerdp_connect"},
      {kvr::entry::getConnectionErrorCode, "libfreerdp-core.dll", "getConnectionErrorCode"},
      {kvr::entry::freerdp_keyboard_init, "libfreerdp-locale.dll", "freerdp_keyboard_init"},
      {kvr::entry::freerdp_set_param_uint32, "libfreerdp-common.dll", "freerdp_set_param_uint32"},
      {kvr::entry::CreateDXGIFactory1, "Dxgi.DLL", "CreateDXGIFactory1"},
      {kvr::entry::D3D11CreateDevice, "D3D11.DLL", "D3D11CreateDevice"},
      {kvr::entry::bitmap_decompress, "libfreerdp-codec.dll", "bitmap_decompress"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.binder.name(), c.entry);
    HMODULE m = LoadLibraryA(c.library);
    EXPECT_EQ(c.binder.module() != nullptr, m != nullptr) << c.library;
    if (m == nullptr) {
      EXPECT_TRUE(c.binder.empty()) << c.entry;
    } else {
      EXPECT_EQ(c.binder.empty(), GetProcAddress(m, c.entry) == nullptr) << c.entry;
      // Gives back the reference taken by LoadLibraryA above.
      FreeLibrary(m);
    }
  }
  EXPECT_STREQ(kvr::winlib::sharedObjectFor("LIBFREERDP-CODEC.DLL"), "libfreerdp2.so.2");
}
