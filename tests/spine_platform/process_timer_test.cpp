// Process handles and Tool Help snapshots over /proc and pidfd, waitable
// timers, the computer name and the system time.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

#include "kvrwin/winsock.h"
#include "windows.h"

namespace {

template <class F>
long long elapsedMs(F&& f) {
  // The steady clock is not moved by changes of the system time. The result is cut to whole
  // milliseconds, so 39.9 ms counts as 39.
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Gives the test a child that stays alive until told to end. The caller owns writeEnd and must
// release the child through it, then reap it with waitpid.
pid_t forkChildThatWaitsForAByte(int& writeEnd) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  // The child closes its own copy of the write end, so it also ends at end of file when the parent
  // closes the pipe. _exit keeps it from running the test program's exit handlers.
  if (pid == 0) {
    ::close(p[1]);
    char c;
    (void)!::read(p[0], &c, 1);
    ::_exit(0);
  }
  ::close(p[0]);
  writeEnd = p[1];
  return pid;
}

}  // namespace

TEST(ProcessHandle, SignalsWhenTheProcessEndsEvenBeforeItIsReaped) {
  int release = -1;
  const pid_t child = forkChildThatWaitsForAByte(release);
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, DWORD(child));
  ASSERT_NE(h, nullptr);
  // The child is still blocked in its read, so neither the poll with 0 nor the short wait may
  // report an end.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(h, 30), WAIT_TIMEOUT);
  ASSERT_EQ(::write(release, "x", 1), 1);
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);  // a zombie counts as ended
  // An ended process stays signalled: the successful wait before this one has not used the signal
  // up.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(CloseHandle(h));  // a closed handle is refused, not dereferenced
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  ::close(release);
  ::waitpid(child, nullptr, 0);

  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForSingleObject(INVALID_HANDLE_VALUE, 0), WAIT_FAILED);
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0), nullptr);
  // This must follow waitpid: until it is reaped, a zombie still holds its process id.
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, DWORD(child)), nullptr) << "the reaped process is gone";
}

TEST(ToolHelp, SnapshotNamesThisProcessAndItsParent) {
  int release = -1;
  // Forked before the snapshot is taken, so the list has a second process whose parent is known.
  const pid_t child = forkChildThatWaitsForAByte(release);
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snap, INVALID_HANDLE_VALUE);
  PROCESSENTRY32 e{};
  // As in Win32, the size has to be filled in before the first call.
  e.dwSize = sizeof e;
  bool sawSelf = false, sawChild = false;
  int count = 0;
  for (BOOL ok = Process32First(snap, &e); ok; ok = Process32Next(snap, &e)) {
    ++count;
    if (e.th32ProcessID == GetCurrentProcessId()) {
      sawSelf = true;
      EXPECT_EQ(e.th32ParentProcessID, DWORD(::getppid()));
      EXPECT_GE(e.cntThreads, 1u);
      // The first six characters of the name are compared, so the test program's file name has to
      // begin with "spine_".
      EXPECT_EQ(std::string(e.szExeFile).substr(0, 6), "spine_");
    }
    if (e.th32ProcessID == DWORD(child)) {
      sawChild = true;
      EXPECT_EQ(e.th32ParentProcessID, GetCurrentProcessId());
    }
  }
  // Read straight after the loop, before another call can replace the error that ended the walk.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(sawSelf);
  EXPECT_TRUE(sawChild);
  EXPECT_GE(count, 2);
  // A second walk starts from the first entry again.
  ASSERT_TRUE(Process32First(snap, &e));
  EXPECT_TRUE(CloseHandle(snap));
  // Failure is INVALID_HANDLE_VALUE here, whereas OpenProcess reports it with a null handle.
  EXPECT_EQ(CreateToolhelp32Snapshot(0, 0), INVALID_HANDLE_VALUE);
  ::write(release, "x", 1);
  ::close(release);
  ::waitpid(child, nullptr, 0);
}

TEST(WaitableTimer, RelativeDueTimesAndBoundedWaits) {
  // TRUE asks for manual reset, which the repeated wait further down depends on.
  HANDLE t = CreateWaitableTimerA(nullptr, TRUE, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 10), WAIT_TIMEOUT);  // never set: never signals
  LARGE_INTEGER due;
  // A negative value is relative, in units of 100 ns: 40 x 10000 = 400000 units are 40 ms.
  due.QuadPart = -40 * 10000;  // 40 ms
  // The due time counts from the set call, so the wait is measured from there.
  const long long ms = elapsedMs([&] {
    // A failed ASSERT leaves only this lambda. The waits are then skipped, and the check of the
    // elapsed time fails as well.
    ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  });
  EXPECT_GE(ms, 40);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // manual reset: stays signalled
  EXPECT_TRUE(CancelWaitableTimer(t));
  EXPECT_FALSE(SetWaitableTimer(t, &due, 100, nullptr, nullptr, FALSE));  // periods are not served
  EXPECT_TRUE(CloseHandle(t));

  // One millisecond of slack is left below the requested 20.
  EXPECT_GE(elapsedMs([] { Sleep(20); }), 19);
}

TEST(SystemInfo, ComputerNameAndTimes) {
  char host[256] = {};
  // The last byte of the zeroed buffer is kept out of reach, so the name is terminated even if it
  // is cut.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // The expected name is the host name up to the first dot, cut to the maximum length and in
  // capitals: "host7.lan" gives "HOST7".
  std::string expected(host, std::strcspn(host, "."));
  if (expected.size() > MAX_COMPUTERNAME_LENGTH) expected.resize(MAX_COMPUTERNAME_LENGTH);
  for (char& c : expected) c = char(std::toupper(static_cast<unsigned char>(c)));

  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  ASSERT_TRUE(GetComputerNameA(name, &size));
  EXPECT_EQ(std::string(name), expected);
  // On success the size is the length without the terminator, on failure the space needed with it.
  // For "HOST7" that is 5 here and 6 in the check of small below.
  EXPECT_EQ(size, expected.size());
  DWORD small = 1;
  EXPECT_FALSE(GetComputerNameA(name, &small));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small, expected.size() + 1);

  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  SYSTEMTIME st{};
  GetSystemTime(&st);
  EXPECT_EQ(st.wYear, utc.tm_year + 1900);
  EXPECT_LT(st.wMilliseconds, 1000);
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  // The high half is widened before the shift, or its bits would be lost.
  const unsigned long long units = (unsigned long long)ft.dwHighDateTime << 32 | ft.dwLowDateTime;
  // FILETIME counts 100 ns units from 1601, so 10000000 make a second, and 11644473600 seconds lie
  // between 1601 and 1970. A value of 116444736000000000 units gives 0.
  const long long unixSeconds = (long long)(units / 10000000ULL) - 11644473600LL;
  // The two clocks are read one after the other, so a second may turn over between them.
  EXPECT_LE(std::llabs(unixSeconds - (long long)now), 2);
  const ULONGLONG a = GetTickCount64();
  Sleep(5);
  EXPECT_GE(GetTickCount64(), a + 4);
}

TEST(Winsock, ErrorNamesAreErrnoValues) {
  EXPECT_EQ(WSAEWOULDBLOCK, EWOULDBLOCK);
  EXPECT_EQ(WSAETIMEDOUT, ETIMEDOUT);
  EXPECT_EQ(WSAECONNRESET, ECONNRESET);
  // The Winsock error is kept in errno itself, so it has to be read before another call changes
  // it.
  WSASetLastError(WSAETIMEDOUT);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(WSAGetLastError(), ETIMEDOUT);
  WSADATA d;
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &d), 0);
  // MAKEWORD puts 2 in both the low and the high byte, hence 0x0202.
  EXPECT_EQ(d.wVersion, 0x0202);
}
