/*
 * Drives isInputDesktopCurrent and switchToInputDesktop on the virtual desktop, where a test
 * chooses the input desktop and the calls that fail. Both functions answer through their result
 * and through text on standard output, so the checks compare the exact output as well. The desktop
 * belongs to the thread: the last test switches a second thread, and the first must stay where it
 * was.
 */
#include <thread>

#include "InputDesktop.h"
#include "capture_fixture.h"

using kvr::vdesk::Call;

namespace {
// Googletest allows one stdout capture at a time, so f must not start another. Results leave f
// through variables it captures by reference.
template <typename F>
std::string stdoutOf(F&& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}
// Asks the system directly and not the functions under test. The zeroed buffer is a valid string
// even if the query writes nothing.
std::string threadDesktopName() {
  char name[256] = {};
  DWORD needed = 0;
  GetUserObjectInformationA(GetThreadDesktop(GetCurrentThreadId()), UOI_NAME, name, sizeof name, &needed);
  return name;
}
}  // namespace

using InputDesktop = CaptureTest;

TEST_F(InputDesktop, OnTheInputDesktopNothingIsWritten) {
  bool current = false;
  EXPECT_EQ(stdoutOf([&] { current = isInputDesktopCurrent(); }), "");
  EXPECT_TRUE(current);
}

TEST_F(InputDesktop, FollowsTheInputDesktopWithItsMessages) {
  ASSERT_TRUE(desk.setInputDesktop("Winlogon"));
  bool current = true;
  EXPECT_EQ(stdoutOf([&] { current = isInputDesktopCurrent(); }), "");
  EXPECT_FALSE(current);
  bool switched = false;
  // The first switch cannot close the process's initial desktop handle.
  EXPECT_EQ(stdoutOf([&] { switched = switchToInputDesktop(); }),
            "unable to close old desktop: \n win32 error: 170\nswitched to Winlogon\nswitched to input desktop\n");
  EXPECT_TRUE(switched);
  EXPECT_EQ(threadDesktopName(), "Winlogon");
  EXPECT_TRUE(isInputDesktopCurrent());
  // Back again: now the handle left behind is closed without complaint.
  ASSERT_TRUE(desk.setInputDesktop("Default"));
  EXPECT_EQ(stdoutOf([&] { switched = switchToInputDesktop(); }),
            "switched to Default\nswitched to input desktop\n");
  EXPECT_TRUE(isInputDesktopCurrent());
}

TEST_F(InputDesktop, FailuresAreReportedAndTheThreadStays) {
  struct Case {
    Call call;
    // Calls let through before the failing one: with 1, the first name query succeeds and the
    // second fails, hence the (2) in its message.
    int skip;
    std::uint32_t error;
    bool result;
    const char* out;
  };
  // A failed open or name query answers false, and the open does so silently. A failed close is
  // reported but does not change the answer.
  const Case cases[] = {
      {Call::OpenInputDesktop, 0, 5, false, ""},
      {Call::GetUserObjectInformationA, 0, 6, false, "unable to GetUserObjectInformation(1): \n win32 error: 6\n"},
      {Call::GetUserObjectInformationA, 1, 5, false, "unable to GetUserObjectInformation(2): \n win32 error: 5\n"},
      {Call::CloseDesktop, 0, 6, true, "unable to close desktop: \n win32 error: 6\n"},
  };
  for (const auto& c : cases) {
    desk.reset();
    desk.failCall(c.call, c.error, c.skip, 1);
    // Starts as the opposite of the expected result, so the check cannot pass on the initial
    // value.
    bool got = !c.result;
    EXPECT_EQ(stdoutOf([&] { got = isInputDesktopCurrent(); }), c.out);
    EXPECT_EQ(got, c.result) << c.out;
    EXPECT_EQ(threadDesktopName(), "Default");
  }
}

TEST_F(InputDesktop, FailedSwitchesReturnFalse) {
  ASSERT_TRUE(desk.setInputDesktop("Winlogon"));
  desk.failCall(Call::SetThreadDesktop, 5, 0, 1);
  bool switched = true;
  EXPECT_EQ(stdoutOf([&] { switched = switchToInputDesktop(); }), "SwitchToDesktop failed: \n win32 error: 5\n");
  EXPECT_FALSE(switched);
  EXPECT_EQ(threadDesktopName(), "Default");
  desk.failCall(Call::OpenInputDesktop, 5, 0, 1);
  EXPECT_EQ(stdoutOf([&] { switched = switchToInputDesktop(); }), "");
  EXPECT_FALSE(switched);
  // The name of the new desktop is only written when it can be read.
  desk.failCall(Call::GetUserObjectInformationA, 5, 0, 1);
  // Only the line with the name is dropped. Error 170 appears because this is the first switch
  // that succeeds, so the initial handle is the one being closed.
  EXPECT_EQ(stdoutOf([&] { switched = switchToInputDesktop(); }),
            "unable to close old desktop: \n win32 error: 170\nswitched to input desktop\n");
  EXPECT_TRUE(switched);
}

TEST_F(InputDesktop, EachThreadFollowsForItself) {
  ASSERT_TRUE(desk.setInputDesktop("Winlogon"));
  std::string other;
  // The capture inside keeps the switch messages out of the test output, and the join makes it
  // safe to read other afterwards.
  std::thread([&] {
    testing::internal::CaptureStdout();
    switchToInputDesktop();
    testing::internal::GetCapturedStdout();
    other = threadDesktopName();
  }).join();
  EXPECT_EQ(other, "Winlogon");
  EXPECT_EQ(threadDesktopName(), "Default");
  EXPECT_FALSE(isInputDesktopCurrent());
}
