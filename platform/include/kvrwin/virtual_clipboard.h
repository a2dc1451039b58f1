// The clipboard of the built-in virtual desktop and the global memory blocks
// it trades in. The Win32 calls (kvrwin/clipboard.h) work on this state;
// tests set it up and read it back through here.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kvr::vdesk {

// Global memory: handles are numbers that are never reused.
class GlobalHeap {
 public:
  static GlobalHeap& instance();

  std::uintptr_t alloc(std::size_t bytes, bool zero);
  // Null for an unknown handle; counts a lock.
  std::uint8_t* lock(std::uintptr_t handle);
  // -1 for an unknown handle, else the lock count left (0 when none was held
  // is reported as -2).
  int unlock(std::uintptr_t handle);
  // false for an unknown handle or one the clipboard owns.
  bool free(std::uintptr_t handle);
  bool size(std::uintptr_t handle, std::size_t& bytes) const;
  // A copy of the block's bytes; false for an unknown handle.
  bool contents(std::uintptr_t handle, std::vector<std::uint8_t>& bytes) const;

  // The clipboard takes a block over and gives it back.
  bool setOwnedByClipboard(std::uintptr_t handle, bool owned);
  bool ownedByClipboard(std::uintptr_t handle) const;

  // Blocks not freed; of those, the ones the clipboard does not hold (what
  // the program still owns); and the frees that were refused.
  std::size_t liveBlocks() const;
  std::size_t appBlocks() const;
  std::uint64_t failedFrees() const;
  // Frees every block.
  void reset();

 private:
  GlobalHeap() = default;
  struct Block {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    int locks = 0;
    bool clipboard = false;
  };
  mutable std::mutex lock_;
  std::map<std::uintptr_t, Block> blocks_;
  std::uintptr_t next_ = 0x10000;
  std::uint64_t failedFrees_ = 0;
};

class VirtualClipboard {
 public:
  static VirtualClipboard& instance();

  // --- For the Win32 calls: 0 or the Windows error ---
  std::uint32_t open(std::uint32_t threadId);
  std::uint32_t close(std::uint32_t threadId);
  std::uint32_t empty(std::uint32_t threadId);
  std::uint32_t set(std::uint32_t threadId, unsigned format, std::uintptr_t block);
  std::uint32_t get(std::uint32_t threadId, unsigned format, std::uintptr_t& block) const;
  bool has(unsigned format) const;

  // --- For tests; these act as another program would, while nobody has the
  //     clipboard open ---
  // Replaces the contents with the one format (UTF-16 text gets its terminator).
  void putText(const std::u16string& text);
  void putData(unsigned format, const std::vector<std::uint8_t>& bytes);
  // The Unicode text up to its terminator; false when there is none.
  bool text(std::u16string& out) const;
  std::vector<unsigned> formats() const;
  bool isOpen() const;
  // Every change of the contents counts one.
  std::uint64_t sequence() const;

  // Closed and empty, with a fresh global heap.
  void reset();

 private:
  VirtualClipboard() = default;
  void clearLocked();
  mutable std::mutex lock_;
  bool open_ = false;
  std::uint32_t openedBy_ = 0;
  std::map<unsigned, std::uintptr_t> data_;
  std::uint64_t sequence_ = 0;
};

}  // namespace kvr::vdesk
