// The kit's messages register themselves with protobuf's process-wide pool
// when the library loads; a host that unloads and loads the kit again must
// not trip over a second registration.
#include <gtest/gtest.h>

#include <string>

#include "tarnwick/wexo/host/KitLoader.h"

TEST(KitReload, LoadUnloadLoadAgain) {
  for (int cycle = 0; cycle < 3; ++cycle) {
    wexohost::KitLoader kit;
    std::string error;
    ASSERT_TRUE(kit.load(WEXOKIT_LIBRARY, &error)) << cycle << ": " << error;
    ASSERT_NE(kit.version(), nullptr);
    EXPECT_EQ(std::string(kit.version()).front(), '"');
    kit.unload();
  }
}
