/*
 * Serves a captured screen area to RFB viewers and carries their input back. initGrabber sets up
 * the scan and input handler, createScreen then binds the scan's bitmap to the screen record, and
 * run loops over commands, the parent check, scanning and the clipboard until a stop is requested.
 * Viewer events arrive through hooks that find the server by the screen's appData. A clip change
 * repeats the first two steps with the clients' send locks held, and bitmaps it replaces wait in a
 * list until no pointer leads into them.
 */
#include "VncServer.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <sstream>
#include <string_view>

#include "rfbupdate.h"
#include "windows.h"

// Shared by the main loop and one reader thread. The reader writes commandLine before it sets
// lineReady, and the loop reads it only after seeing the flag, so the string needs no lock.
struct VncServer::StdinChannel {
  std::string commandLine;
  std::atomic<bool> lineReady{false};
};

namespace {

// The screen's appData leads to the server object; the hooks take a shared
// reference on the current input handler for the length of their call, so a
// handler replaced meanwhile lives until its last user returns.
VncServer* serverOf(rfbClientPtr cl) {
  // Null when the client has no screen; the callers then forward nothing to a handler.
  if (cl == nullptr || cl->ownerScreen == nullptr) return nullptr;
  return static_cast<VncServer*>(cl->ownerScreen->appData);
}

std::shared_ptr<InputHandler> inputHandlerOf(rfbClientPtr cl) {
  VncServer* server = serverOf(cl);
  return server ? server->inputHandler() : nullptr;
}

bool dropsInput(rfbClientPtr cl) {
  VncServer* server = serverOf(cl);
  return server != nullptr && server->viewOnly();
}

// View-only drops key-ups as well as key-downs.
void forwardKeyEvent(bool down, std::uint32_t keysym, rfbClientPtr cl) {
  if (dropsInput(cl)) return;
  if (auto h = inputHandlerOf(cl)) h->keyEvent(down, keysym);
}

// There is no view-only test here, so keys held when view-only was switched on can still be
// released.
void forwardReleaseAllKeys(rfbClientPtr cl) {
  if (auto h = inputHandlerOf(cl)) h->releaseAllKeys();
}

void forwardPointerEvent(int buttonMask, int x, int y, rfbClientPtr cl) {
  if (dropsInput(cl)) return;
  if (auto h = inputHandlerOf(cl)) {
    // The position is clipped to the frame buffer the viewer sees.
    const rfbScreenInfoPtr s = cl->ownerScreen;
    h->pointerEvent(buttonMask, x, y, Size{s->fbWidth, s->fbHeight});
  }
  // The library's own pointer handling gets the unclipped position and runs even without an input
  // handler, but not in view-only mode.
  rfbDefaultPointerEvent(buttonMask, x, y, cl);
}

void forwardStatusPointerEvent(std::uint8_t flags, int x, int y, rfbClientPtr cl, const char* text) {
  if (auto h = inputHandlerOf(cl)) h->statusPointerEvent(flags, x, y, text);
}

void forwardClientCutText(const char* text, int length, rfbClientPtr cl) {
  // The length is checked before the cast, because a negative one would become a huge string_view
  // size.
  if (dropsInput(cl) || text == nullptr || length < 0) return;
  if (auto h = inputHandlerOf(cl)) h->clientCutText(std::string_view(text, std::size_t(length)));
}

void forwardClientGone(rfbClientPtr cl) {
  if (auto h = inputHandlerOf(cl)) h->clientGone();
}

// The connected viewers as the clipboard exchange sees them.
class ScreenCutTextPeers final : public CutTextPeers {
 public:
  // Keeps a reference to the sender, so the object must not outlive it; pollClipboard creates one
  // for each poll.
  ScreenCutTextPeers(rfbScreenInfoPtr screen, const VncServer::CutTextSender& send) : screen_(screen), send_(send) {}
  // With no viewers connected the answer is true, provided a sender is set.
  bool allInNormalState() override {
    // Without a way to send, a change stays due rather than being taken as sent.
    if (!send_) return false;
    bool all = true;
    rfbClientIteratorPtr it = rfbNewClientIterator(screen_);
    while (rfbClientPtr cl = rfbNextClient(it)) {
      if (cl->protocolState != RFB_NORMAL) {
        all = false;
        // Leaves by break rather than return so that the iterator is freed on this path too.
        break;
      }
    }
    rfbFreeClientIterator(it);
    return all;
  }
  void sendCutText(const std::string& text) override { send_(screen_, text); }

 private:
  rfbScreenInfoPtr screen_;
  const VncServer::CutTextSender& send_;
};

int acceptNewClient(rfbClientPtr cl) {
  // This hook belongs to the client record, not the screen, so installHooks cannot set it once for
  // everyone.
  cl->onClientGone = forwardClientGone;
  return RFB_CLIENT_ACCEPT;
}

}  // namespace

// The first call looks up the parent and opens a handle; later calls only test that handle.
// Holding it means a process ID reused by Windows cannot pass for the parent. If no parent is
// found or opened, the result is 1 from the start, so the comparison in run never sees a change.
std::int32_t checkParentProcess() {
  static bool first = true;
  static HANDLE parent = nullptr;
  static std::int32_t parentId = 1;
  if (first) {
    first = false;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
      PROCESSENTRY32 entry{};
      // Process32First fails unless dwSize is filled in beforehand.
      entry.dwSize = sizeof entry;
      const DWORD self = GetCurrentProcessId();
      DWORD ppid = 0;
      for (BOOL ok = Process32First(snapshot, &entry); ok; ok = Process32Next(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
          ppid = entry.th32ParentProcessID;
          break;
        }
      }
      CloseHandle(snapshot);
      if (ppid != 0) {
        parent = OpenProcess(SYNCHRONIZE, FALSE, ppid);
        if (parent != nullptr) parentId = std::int32_t(ppid);
      }
    }
  }
  // A zero timeout makes this a poll: WAIT_TIMEOUT means the parent still runs. With parent 4321
  // the result is 4321 until it exits, then 1.
  if (parent != nullptr && WaitForSingleObject(parent, 0) == WAIT_TIMEOUT) return parentId;
  parentId = 1;
  return 1;
}

VncServer::VncServer() : VncServer(nullptr, nullptr, nullptr) {}

VncServer::VncServer(std::unique_ptr<ScreenScan> scan, InputHandlerFactory inputHandlers,
                     std::unique_ptr<RdpSession> rdp)
    : scan_(std::move(scan)), makeInputHandler_(std::move(inputHandlers)), rdp_(std::move(rdp)),
      stdin_(std::make_shared<StdinChannel>()) {
  // The scan always marks on the current screen record.
  if (!scan_)
    scan_ = std::make_unique<qm::Scan>([this](std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2) {
      // screen_ is read at each mark, not captured, so marks made before createScreen are dropped.
      if (screen_) rfbMarkRectChanged(screen_, x1, y1, x2, y2);
    });
  if (!makeInputHandler_)
    makeInputHandler_ = [](const GrabArea& area, std::int32_t type, InputHandler::Links links) {
      return std::make_shared<InputHandler>(area, type, std::move(links));
    };
  if (!rdp_) rdp_ = std::make_unique<InterimRdpSession>();
  sendCutText_ = [](rfbScreenInfoPtr screen, const std::string& text) {
    // The clipboard's texts come through the converter's int; a longer one cannot occur.
    if (text.size() <= std::size_t(std::numeric_limits<int>::max()))
      rfbSendServerCutText(screen, text.data(), int(text.size()));
  };
}

VncServer::~VncServer() {
  if (screen_ != nullptr) {
    // Must come while screen_ is still set: lockClients does nothing without a screen, and the
    // client references would stay held.
    if (clientsLocked_) lockClients(0);
    rfbStopServer(screen_, true);
    rfbDestroyScreen(screen_);
    screen_ = nullptr;
  }
  // A reader still blocked on standard input keeps only its channel alive.
  if (readerThread_.joinable()) readerThread_.detach();
}

// The hyperv option alone does not change the type; it stays 2.
std::int32_t VncServer::grabberType() const {
  return options_ && options_->rdp ? 3 : 2;
}

// The scan goes first, so a failure leaves the current input handler in place. Needs no screen
// yet, which lets it run before createScreen.
std::int32_t VncServer::initGrabber(const GrabArea& area, std::int32_t type) {
  if (scan_->init(area, type) != 0) {
    rfbWriteLog("console_guess failed\n");
    return kInitGrabberFailed;
  }
  InputHandler::Links links;
  links.setViewOnly = [this](bool on) { setViewOnly(on); };
  auto handler = makeInputHandler_(area, type, std::move(links));
  // A key held across the change is released through the new handler.
  if (auto previous = inputHandler_.load()) handler->takePressedKeysFrom(*previous);
  // Stored only after the held keys have moved over, so no hook can reach a new handler that does
  // not know them yet.
  inputHandler_.store(handler);
  if (screen_) screen_->appData = this;
  return 0;
}

// Creates the screen on the first call and resizes the same record on later ones, which keeps the
// viewers connected. Needs a successful initGrabber before it.
std::int32_t VncServer::createScreen(const CommandLineOptions& options) {
  if (!scan_->hasFrame()) return kNoFrameBitmap;
  // The first call's options are kept for good; later calls do not replace them.
  if (!options_) options_ = std::make_shared<const CommandLineOptions>(options);
  // Locks only if the caller has not, and releases only what was locked here. changeClip already
  // holds the locks and needs them beyond this call. On the first call there is no screen, so
  // locking has no effect.
  const bool lockedHere = lockClients(-1) == 0;
  if (lockedHere) lockClients(1);
  const bool existed = screen_ != nullptr;
  if (existed) {
    screen_->fbBitsPerPixel = 32;
    screen_->fbDepth = 24;
    // The pixel address is passed as null because fbPixels is set further down for both paths.
    rfbResizeFramebuffer(screen_, nullptr, scan_->width(), scan_->height(), 8, 1, 4);
  } else {
    screen_ = rfbCreateScreen(options_->argumentCount, options_->argumentCopies, options_->listen.c_str(),
                              scan_->width(), scan_->height(), 8, 1, 4);
  }
  if (screen_ == nullptr) {
    if (lockedHere) lockClients(0);
    rfbSetLogEnabled(true);
    rfbWriteLog("\n");
    rfbWriteLog("failed to create rfb screen.\n");
    // A null argumentCount counts as no arguments.
    const int count = options_->argumentCount ? *options_->argumentCount : 0;
    for (int i = 0; i < count; ++i) {
      // The value of a plain-text password never reaches the log.
      const bool secret = i > 0 && std::string(options_->argumentCopies[i - 1]) == "-passwd";
      rfbWriteLog("\t[%d]  %s\n", i, secret ? "***" : options_->argumentCopies[i]);
    }
    return kCreateScreenFailed;
  }
  rfbPixelFormatInfo& f = screen_->pixelFormat;
  f.bitsPerPixel = 32;
  f.depth = 24;
  f.trueColour = 1;
  f.redMax = f.greenMax = f.blueMax = 0;
  f.redShift = f.greenShift = f.blueShift = 0;
  rfbWriteLog("WARNING: all TrueColor RGB masks are zero!\n");
  rfbWriteLog("WARNING: cooking something up for VNC fb...  B=%d M=%d\n", 8, 255);
  // Eight bits per colour with blue lowest, matching the bitmap's BGRX rows: red 0x12, green 0x34,
  // blue 0x56 make 0x123456, stored as bytes 56 34 12.
  f.redMax = f.greenMax = f.blueMax = 255;
  f.redShift = 16;
  f.greenShift = 8;
  f.blueShift = 0;
  screen_->fbPixels = scan_->framebuffer();
  // Encoders read the pixels under the bitmap's lock, shared with each other
  // and exclusive of the grabber copying changes in.
  screen_->fbPixelLock = scan_->pixelLock();
  // A new bitmap starts out black: fill it before any client can be sent it,
  // which for a clip change is before the send locks are released.
  scan_->grabFull();
  if (existed) {
    if (lockedHere) lockClients(0);
    // grabFull marks nothing, so the next pass of the main loop grabs again and marks the whole
    // area for the viewers.
    fullRefreshPending_ = true;
  } else {
    // Hooks go in before the server starts, or an early viewer could connect without them.
    installHooks();
    rfbStartServer(screen_);
    if (lockedHere) lockClients(0);
  }
  return 0;
}

void VncServer::installHooks() {
  screen_->appData = this;
  screen_->onKeyEvent = forwardKeyEvent;
  screen_->onReleaseAllKeys = forwardReleaseAllKeys;
  screen_->onPointerEvent = forwardPointerEvent;
  screen_->onStatusPointerEvent = forwardStatusPointerEvent;
  screen_->onClientCutText = forwardClientCutText;
  screen_->onNewClient = acceptNewClient;
}

bool VncServer::hasListenPort() const {
  return screen_ != nullptr && screen_->rfbPort != 0 && screen_->listenSocket >= 0;
}

std::int32_t VncServer::startRdpSession(const CommandLineOptions& options) {
  std::int32_t width, height;
  // Only the first two clip values matter here: width, then height.
  if (options.clip.size() >= 2) {
    width = options.clip[0];
    height = options.clip[1];
  } else {
    // Without clip the session gets the size of the local virtual screen.
    width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  }
  return rdp_->connect(options.targetip, options.targetport, options.username, options.domain,
                       options.targetpasswd, width, height);
}

void VncServer::startReader() {
  // The thread holds the channel, not this, so it can outlive the server when the destructor
  // detaches it.
  auto channel = stdin_;
  readerThread_ = std::thread([channel] {
    std::string line;
    // End of input or a read error yields an empty line, which still sets lineReady.
    if (!std::getline(std::cin, line)) line.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    channel->commandLine = std::move(line);
    channel->lineReady.store(true, std::memory_order_release);
  });
}

// Needs a screen from createScreen and destroys it on the way out. Returns 0 except when the RDP
// session ended, where its last error is returned.
std::int32_t VncServer::run(bool interactive) {
  rfbStartEventLoop(screen_, -1, true);
  const std::int32_t parentId = checkParentProcess();
  rfbWriteLog("the parent pid: %d\n", parentId);
  if (interactive) {
    startReader();
    rfbWriteUnstamped("Interactive session started:\n");
  }
  inMainLoop_.store(true);
  bool refreshOnNextClient = false;
  std::int32_t result = 0;
  while (!stopRequested_.load()) {
    if (fullRefreshPending_) {
      fullRefreshPending_ = false;
      scan_->refreshAll();
    }
    if (interactive) {
      processCommand();
      // Skips the rest of the pass, so nothing is scanned after a stop command.
      if (stopRequested_.load()) break;
    }
    if (checkParentProcess() != parentId) {
      rfbWriteLog("the parent lives no more - shutdown the vnc server\n");
      // An ended session counts only with the rdp or hyperv option; otherwise the built-in
      // session, once ended, does not stop the server.
      stopRequested_.store(true);
    } else if (rdp_->ended() && options_ && (options_->rdp || options_->hyperv)) {
      stopRequested_.store(true);
      result = rdp_->lastError();
    } else {
      rfbLockClientList();
      const bool haveClient = screen_->clientList != nullptr;
      rfbUnlockClientList();
      if (haveClient) {
        // Nothing was scanned while no viewer was connected, so the first pass with one sends the
        // full area before looking for changes.
        if (refreshOnNextClient) {
          scan_->refreshAll();
          refreshOnNextClient = false;
        }
        scan_->update();
        pollClipboard();
        releaseRetiredFrames();
        // About 20 passes a second with viewers, 5 without, not counting the work itself.
        rfbSleepMicros(50000);
      } else {
        rfbSleepMicros(200000);
        releaseRetiredFrames();
        scan_->resetGrabber();
        refreshOnNextClient = true;
      }
    }
  }
  inMainLoop_.store(false);
  rfbWriteLog("shutdown the vnc server\n");
  rfbStopServer(screen_, true);
  rfbDestroyScreen(screen_);
  // Cleared so that the destructor does not stop and destroy the screen a second time.
  screen_ = nullptr;
  stopRequested_.store(false);
  return result;
}

void VncServer::processCommand() {
  // The exchange takes each line once; without a new line the call returns at once and never
  // blocks the loop.
  if (!stdin_->lineReady.exchange(false, std::memory_order_acquire)) return;
  const std::string line = stdin_->commandLine;
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (!line.empty()) {
    if (word == "stop") {
      stopRequested_.store(true);
      rfbSleepMicros(20000);
      rfbWriteUnstamped("OK\n");
      // Returns without starting another reader, as no further command will be read.
      return;
    }
    if (word == "clip") {
      std::int32_t w, h, x, y;
      // The command gives the size first: "clip 800 600 100 50" becomes GrabArea{100, 50, 800,
      // 600}. Negative x and y pass, since a monitor can lie left of or above the primary one.
      // Missing numbers fail before changeClip is called.
      if (!(in >> w >> h >> x >> y) || w < 0 || h < 0 || !changeClip(GrabArea{x, y, w, h}))
        rfbWriteUnstamped("FAIL 0\n");
      else
        rfbWriteUnstamped("OK\n");
    } else if (word == "viewonly" || word == "noviewonly") {
      const bool on = word == "viewonly";
      // The handler's setViewOnly leads back to the server's flag through the link set in
      // initGrabber.
      if (auto h = inputHandler_.load())
        h->setViewOnly(on);
      else
        setViewOnly(on);
      rfbWriteUnstamped("OK\n");
    } else {
      rfbWriteUnstamped("FAIL 0\n");
    }
  }
  // Joined first, because assigning to a joinable std::thread terminates the program. The wait is
  // short: setting lineReady is the reader's last step.
  if (readerThread_.joinable()) readerThread_.join();
  startReader();
}

void VncServer::pollClipboard() {
  if (screen_ == nullptr) return;
  auto handler = inputHandler_.load();
  if (!handler) return;
  ScreenCutTextPeers peers(screen_, sendCutText_);
  handler->pollClipboard(peers);
}

void VncServer::retireFrame(std::shared_ptr<BitmapContext> previous) {
  // An area of unchanged size reuses its bitmap, for example 800 x 600 moved elsewhere, so the
  // previous frame is then the current one and must not be retired.
  if (previous && previous != scan_->frame()) retiredFrames_.push_back(std::move(previous));
  releaseRetiredFrames();
}

void VncServer::releaseRetiredFrames() {
  if (retiredFrames_.empty()) return;
  auto inFrame = [](const std::uint8_t* p, const BitmapContext& frame) {
    const ImageView& view = frame.view();
    if (p == nullptr || view.data == nullptr || view.height <= 0) return false;
    const std::uint8_t* begin = view.data;
    // The end is exclusive: a stride of 7680 and 1080 rows cover 8,294,400 bytes from view.data.
    const std::uint8_t* end = begin + std::size_t(view.stride) * std::size_t(view.height);
    return p >= begin && p < end;
  };
  std::vector<const std::uint8_t*> inUse;
  // Without a screen no pointers are collected, and all retired frames are freed.
  if (screen_ != nullptr) {
    inUse.push_back(screen_->fbPixels);
    rfbClientIteratorPtr it = rfbNewClientIterator(screen_);
    while (rfbClientPtr cl = rfbNextClient(it))
      if (cl->viewScreen != nullptr) inUse.push_back(cl->viewScreen->fbPixels);
    rfbFreeClientIterator(it);
  }
  std::erase_if(retiredFrames_, [&](const std::shared_ptr<BitmapContext>& frame) {
    for (const std::uint8_t* p : inUse)
      if (inFrame(p, *frame)) return false;
    // A reader that still holds the frame's shared guard finishes first.
    auto writing = frame->exclusiveGuard();
    return true;
  });
}

bool VncServer::changeClip(const GrabArea& area) {
  // The locks span the whole change, so no client sends from a half-replaced screen. They are
  // released before retireFrame, which may wait for a reader of the old bitmap.
  lockClients(1);
  scan_->resetGrabber();
  // Taken before initGrabber, which may replace the scan's bitmap; this reference keeps the old
  // pixels alive while clients still point at them.
  std::shared_ptr<BitmapContext> previous = scan_->frame();
  const bool ok = initGrabber(area, grabberType()) == 0;
  if (ok && options_) {
    createScreen(*options_);
    markNewFramebufferSize();
  }
  lockClients(0);
  retireFrame(std::move(previous));
  return ok;
}

// Mode -1 asks for the state, 1 locks, and 0 unlocks. Calls do not nest: a second lock returns 1
// without effect, and one unlock releases everything.
std::int32_t VncServer::lockClients(std::int32_t mode) {
  if (screen_ == nullptr) return 0;
  if (mode < 0) return clientsLocked_;
  if (mode == 1) {
    if (clientsLocked_) return 1;
    clientsLocked_ = 1;
    rfbClientIteratorPtr it = rfbNewClientIterator(screen_);
    while (rfbClientPtr cl = rfbNextClient(it)) {
      rfbLockMutex(cl->sendLock);
      // The reference keeps the client record alive until its lock is released. The list remembers
      // exactly who was locked, so a viewer joining later is not unlocked by mistake.
      rfbClientAddRef(cl);
      lockedClients_.push_back(cl);
    }
    rfbFreeClientIterator(it);
    return 1;
  }
  for (rfbClientPtr cl : lockedClients_) {
    rfbUnlockMutex(cl->sendLock);
    // The reference goes after the unlock, since dropping it first could free the mutex still
    // held.
    rfbClientDropRef(cl);
  }
  lockedClients_.clear();
  clientsLocked_ = 0;
  return 0;
}

// In a clip change this runs with the send locks held, so updateLock is taken inside sendLock.
void VncServer::markNewFramebufferSize() {
  if (screen_ == nullptr) return;
  rfbClientIteratorPtr it = rfbNewClientIterator(screen_);
  while (rfbClientPtr cl = rfbNextClient(it)) {
    // The flags are the output thread's to read under updateLock; the signal
    // wakes it for the size change.
    rfbLockMutex(cl->updateLock);
    if (!cl->resizePending) {
      rfbWriteLog("** set_new_fb_size_pending client:   %p\n", static_cast<void*>(cl));
      cl->resizePending = true;
    }
    cl->cursorShapeChanged = false;
    cl->cursorMoved = false;
    rfbSignalCondition(cl->updateCondition);
    rfbUnlockMutex(cl->updateLock);
  }
  rfbFreeClientIterator(it);
}
