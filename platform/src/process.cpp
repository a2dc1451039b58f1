#include "kvrwin/process.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "handle_object.h"

namespace {

using kvr::win::HandleObject;

struct ProcessRecord {
  DWORD pid;
  DWORD parent;
  DWORD threads;
  LONG priority;
  char state;  // R, S, D, Z (zombie), X (dead), ...
  std::string name;
};

bool readProcessRecord(const char* pidText, ProcessRecord& out);

// A process opened for waiting. With a pidfd the wait is a poll on it; kernels
// without pidfd_open fall back to watching /proc/<pid>, which cannot tell a
// reused process ID apart and is used only when nothing better exists.
class ProcessObject final : public HandleObject {
 public:
  ProcessObject(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~ProcessObject() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  DWORD wait(DWORD ms) override {
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      for (;;) {
        const int timeout = ms == INFINITE ? -1 : int(std::min<DWORD>(ms, 0x7FFFFFFF));
        const int rc = ::poll(&p, 1, timeout);
        if (rc > 0) return WAIT_OBJECT_0;
        if (rc == 0) return WAIT_TIMEOUT;
        if (errno != EINTR) {
          SetLastError(ERROR_GEN_FAILURE);
          return WAIT_FAILED;
        }
      }
    }
    // Fallback: poll for the process in 10 ms steps.
    DWORD waited = 0;
    for (;;) {
      if (!alive()) return WAIT_OBJECT_0;
      if (ms != INFINITE && waited >= ms) return WAIT_TIMEOUT;
      ::usleep(10000);
      waited += 10;
    }
  }

 private:
  bool alive() const;
  pid_t pid_;
  int pidfd_;
};


class SnapshotObject final : public HandleObject {
 public:
  explicit SnapshotObject(std::vector<ProcessRecord> records) : records_(std::move(records)) {}
  DWORD wait(DWORD) override {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  BOOL fill(size_t index, LPPROCESSENTRY32 entry) {
    next_ = index;
    if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    if (next_ >= records_.size()) {
      SetLastError(ERROR_NO_MORE_FILES);
      return FALSE;
    }
    const ProcessRecord& r = records_[next_++];
    const DWORD size = entry->dwSize;
    std::memset(entry, 0, sizeof(PROCESSENTRY32));
    entry->dwSize = size;
    entry->th32ProcessID = r.pid;
    entry->th32ParentProcessID = r.parent;
    entry->cntThreads = r.threads;
    entry->pcPriClassBase = r.priority;
    std::snprintf(entry->szExeFile, sizeof entry->szExeFile, "%s", r.name.c_str());
    return TRUE;
  }
  size_t next() const { return next_; }

 private:
  std::vector<ProcessRecord> records_;
  size_t next_ = 0;
};

// Parses /proc/<pid>/stat: "pid (comm) state ppid ...". The command name may
// itself hold blanks and parentheses, so the fields after it are found from the
// last ')'.
bool readProcessRecord(const char* pidText, ProcessRecord& out) {
  std::string path = std::string("/proc/") + pidText + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* open = std::strchr(buf, '(');
  const char* close = std::strrchr(buf, ')');
  if (!open || !close || close < open) return false;
  out.pid = DWORD(std::strtoul(buf, nullptr, 10));
  out.name.assign(open + 1, close);
  // Fields after ") ": state(3) ppid(4) pgrp session tty tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime priority(18) nice num_threads(20)
  std::vector<long> fields;
  const char* p = close + 2;
  if (p > buf + n) return false;
  out.state = *p++;
  while (*p && fields.size() < 18) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p) break;
    fields.push_back(v);
    p = end;
  }
  if (fields.size() < 17) return false;
  out.parent = DWORD(fields[0]);
  out.priority = LONG(fields[14]);
  out.threads = DWORD(fields[16]);
  return true;
}

// A zombie has ended as far as a waiter is concerned.
bool ProcessObject::alive() const {
  ProcessRecord r;
  return readProcessRecord(std::to_string(pid_).c_str(), r) && r.state != 'Z' && r.state != 'X';
}

}  // namespace

DWORD GetCurrentProcessId() { return DWORD(::getpid()); }

HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
  if (processId == 0 || processId > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const pid_t pid = pid_t(processId);
#ifdef SYS_pidfd_open
  const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) return kvr::win::registerObject(new ProcessObject(pid, fd));
  if (errno == ESRCH) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
#endif
  if (::kill(pid, 0) != 0 && errno == ESRCH) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return kvr::win::registerObject(new ProcessObject(pid, -1));
}

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  if ((flags & TH32CS_SNAPPROCESS) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  DIR* dir = ::opendir("/proc");
  if (!dir) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<ProcessRecord> records;
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (*name < '1' || *name > '9' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    ProcessRecord r;
    if (readProcessRecord(name, r)) records.push_back(std::move(r));  // a process may end meanwhile
  }
  ::closedir(dir);
  return kvr::win::registerObject(new SnapshotObject(std::move(records)));
}

BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32 entry) {
  auto* s = dynamic_cast<SnapshotObject*>(kvr::win::objectOf(snapshot));
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return s->fill(0, entry);
}

BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32 entry) {
  auto* s = dynamic_cast<SnapshotObject*>(kvr::win::objectOf(snapshot));
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return s->fill(s->next(), entry);
}
