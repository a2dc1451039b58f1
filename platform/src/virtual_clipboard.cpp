/*
 * Simulates the Windows global heap and the clipboard that stores its blocks. The heap maps handle
 * numbers to byte buffers; the clipboard maps each format to one such handle and marks the block
 * as its own, which stops the application from freeing it. The window-style calls need the
 * clipboard opened by the calling thread, while putData, putText and text work without opening it.
 * Each class has its own lock, and where both are held the clipboard's is taken first, an order
 * new code must keep.
 */
#include "kvrwin/virtual_clipboard.h"

#include <cstring>

#include "kvrwin/clipboard.h"

namespace kvr::vdesk {

GlobalHeap& GlobalHeap::instance() {
  static GlobalHeap heap;
  return heap;
}

std::uintptr_t GlobalHeap::alloc(std::size_t bytes, bool zero) {
  Block b;
  // A zero-byte block still gets storage, so that a lock yields a pointer.
  b.bytes = zero ? std::make_unique<std::uint8_t[]>(bytes + 1) : std::make_unique_for_overwrite<std::uint8_t[]>(bytes + 1);
  b.size = bytes;
  std::lock_guard guard(lock_);
  // Handles are plain numbers, not addresses; the bytes are reached through lock().
  const std::uintptr_t h = next_;
  next_ += 0x10;
  blocks_.emplace(h, std::move(b));
  return h;
}

std::uint8_t* GlobalHeap::lock(std::uintptr_t handle) {
  std::lock_guard guard(lock_);
  auto it = blocks_.find(handle);
  if (it == blocks_.end()) return nullptr;
  ++it->second.locks;
  return it->second.bytes.get();
}

// Returns the locks left, -1 for an unknown handle and -2 for a block that is not locked, so
// callers can tell the two errors apart.
int GlobalHeap::unlock(std::uintptr_t handle) {
  std::lock_guard guard(lock_);
  auto it = blocks_.find(handle);
  if (it == blocks_.end()) return -1;
  if (it->second.locks == 0) return -2;
  return --it->second.locks;
}

// Refuses unknown handles and blocks the clipboard owns, and counts both refusals. The lock count
// is not looked at, so a locked block is freed too and its pointer dies with it.
bool GlobalHeap::free(std::uintptr_t handle) {
  std::lock_guard guard(lock_);
  auto it = blocks_.find(handle);
  if (it == blocks_.end() || it->second.clipboard) {
    ++failedFrees_;
    return false;
  }
  blocks_.erase(it);
  return true;
}

bool GlobalHeap::size(std::uintptr_t handle, std::size_t& bytes) const {
  std::lock_guard guard(lock_);
  auto it = blocks_.find(handle);
  if (it == blocks_.end()) return false;
  bytes = it->second.size;
  return true;
}

bool GlobalHeap::contents(std::uintptr_t handle, std::vector<std::uint8_t>& bytes) const {
  std::lock_guard guard(lock_);
  auto it = blocks_.find(handle);
  if (it == blocks_.end()) return false;
  bytes.assign(it->second.bytes.get(), it->second.bytes.get() + it->second.size);
  return true;
}

bool GlobalHeap::setOwnedByClipboard(std::uintptr_t handle, bool owned) {
  std::lock_guard guard(lock_);
  auto it = blocks_.find(handle);
  if (it == blocks_.end()) return false;
  it->second.clipboard = owned;
  return true;
}

bool GlobalHeap::ownedByClipboard(std::uintptr_t handle) const {
  std::lock_guard guard(lock_);
  auto it = blocks_.find(handle);
  return it != blocks_.end() && it->second.clipboard;
}

std::size_t GlobalHeap::liveBlocks() const {
  std::lock_guard guard(lock_);
  return blocks_.size();
}

// Blocks handed to the clipboard are left out, so what remains is what the application still has
// to free.
std::size_t GlobalHeap::appBlocks() const {
  std::lock_guard guard(lock_);
  std::size_t n = 0;
  for (const auto& [h, b] : blocks_) n += b.clipboard ? 0 : 1;
  return n;
}

std::uint64_t GlobalHeap::failedFrees() const {
  std::lock_guard guard(lock_);
  return failedFrees_;
}

// next_ is kept, so a handle from before the reset does not match a block allocated after it.
void GlobalHeap::reset() {
  std::lock_guard guard(lock_);
  blocks_.clear();
  failedFrees_ = 0;
}

// --- The clipboard ---

VirtualClipboard& VirtualClipboard::instance() {
  static VirtualClipboard clipboard;
  return clipboard;
}

std::uint32_t VirtualClipboard::open(std::uint32_t threadId) {
  std::lock_guard guard(lock_);
  // The same thread may open again, but opens are not counted: one close ends them all.
  if (open_ && openedBy_ != threadId) return ERROR_ACCESS_DENIED;
  open_ = true;
  openedBy_ = threadId;
  return 0;
}

std::uint32_t VirtualClipboard::close(std::uint32_t threadId) {
  std::lock_guard guard(lock_);
  if (!open_ || openedBy_ != threadId) return ERROR_CLIPBOARD_NOT_OPEN;
  open_ = false;
  return 0;
}

// The caller must hold lock_. The ownership mark is taken off first, because the heap would
// otherwise refuse the free and count it as failed.
void VirtualClipboard::clearLocked() {
  auto& heap = GlobalHeap::instance();
  for (const auto& [format, block] : data_) {
    heap.setOwnedByClipboard(block, false);
    heap.free(block);
  }
  data_.clear();
  ++sequence_;
}

std::uint32_t VirtualClipboard::empty(std::uint32_t threadId) {
  std::lock_guard guard(lock_);
  if (!open_ || openedBy_ != threadId) return ERROR_CLIPBOARD_NOT_OPEN;
  clearLocked();
  return 0;
}

std::uint32_t VirtualClipboard::set(std::uint32_t threadId, unsigned format, std::uintptr_t block) {
  std::lock_guard guard(lock_);
  if (!open_ || openedBy_ != threadId) return ERROR_CLIPBOARD_NOT_OPEN;
  auto& heap = GlobalHeap::instance();
  std::size_t bytes = 0;
  // A block already on the clipboard is refused, so no block can stand under two formats or
  // replace itself and be freed. On an error the block stays with the caller.
  if (!heap.size(block, bytes) || heap.ownedByClipboard(block)) return ERROR_INVALID_HANDLE;
  auto it = data_.find(format);
  if (it != data_.end()) {
    heap.setOwnedByClipboard(it->second, false);
    heap.free(it->second);
  }
  heap.setOwnedByClipboard(block, true);
  data_[format] = block;
  ++sequence_;
  return 0;
}

std::uint32_t VirtualClipboard::get(std::uint32_t threadId, unsigned format, std::uintptr_t& block) const {
  std::lock_guard guard(lock_);
  if (!open_ || openedBy_ != threadId) return ERROR_CLIPBOARD_NOT_OPEN;
  auto it = data_.find(format);
  // A format that is not present is no error: the result is 0 and the block is 0.
  block = it == data_.end() ? 0 : it->second;
  return 0;
}

bool VirtualClipboard::has(unsigned format) const {
  std::lock_guard guard(lock_);
  return data_.count(format) != 0;
}

// Replaces the whole content, not just this format. The block is filled before the clipboard lock
// is taken, and the sequence number rises once, inside clearLocked().
void VirtualClipboard::putData(unsigned format, const std::vector<std::uint8_t>& bytes) {
  auto& heap = GlobalHeap::instance();
  const std::uintptr_t block = heap.alloc(bytes.size(), false);
  if (!bytes.empty()) std::memcpy(heap.lock(block), bytes.data(), bytes.size());
  else heap.lock(block);
  heap.unlock(block);
  std::lock_guard guard(lock_);
  clearLocked();
  heap.setOwnedByClipboard(block, true);
  data_[format] = block;
}

void VirtualClipboard::putText(const std::u16string& text) {
  // The extra zeroed unit is the terminator: "ab" takes 6 bytes.
  std::vector<std::uint8_t> bytes((text.size() + 1) * sizeof(char16_t), 0);
  std::memcpy(bytes.data(), text.data(), text.size() * sizeof(char16_t));
  putData(CF_UNICODETEXT, bytes);
}

bool VirtualClipboard::text(std::u16string& out) const {
  std::uintptr_t block = 0;
  {
    std::lock_guard guard(lock_);
    auto it = data_.find(CF_UNICODETEXT);
    if (it == data_.end()) return false;
    block = it->second;
  }
  std::vector<std::uint8_t> bytes;
  // The clipboard lock is already released, so the block may have been freed by now; contents()
  // then fails and so does this call.
  if (!GlobalHeap::instance().contents(block, bytes)) return false;
  out.clear();
  // Stops at the first zero unit or the end of the block, and ignores an odd last byte: 5 bytes
  // hold at most 2 characters.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char16_t c;
    std::memcpy(&c, &bytes[i], sizeof c);
    if (c == 0) break;
    out.push_back(c);
  }
  return true;
}

std::vector<unsigned> VirtualClipboard::formats() const {
  std::lock_guard guard(lock_);
  std::vector<unsigned> out;
  for (const auto& [format, block] : data_) out.push_back(format);
  return out;
}

bool VirtualClipboard::isOpen() const {
  std::lock_guard guard(lock_);
  return open_;
}

std::uint64_t VirtualClipboard::sequence() const {
  std::lock_guard guard(lock_);
  return sequence_;
}

void VirtualClipboard::reset() {
  std::lock_guard guard(lock_);
  open_ = false;
  openedBy_ = 0;
  // The handles are dropped without freeing them one by one, as the heap reset below discards
  // every block, the application's included.
  data_.clear();
  sequence_ = 0;
  GlobalHeap::instance().reset();
}

}  // namespace kvr::vdesk
