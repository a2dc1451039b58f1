// The display server's server object: it owns the screen record of the RFB
// library, the screen scan that feeds it and the input handler that receives
// the viewers' events, and runs the main loop with the interactive commands
// and the parent-process watch.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CommandLineOptions.h"
#include "InputHandler.h"
#include "RdpSession.h"
#include "ScreenScan.h"
#include "rfb.h"

// Codes of the server's own operations.
enum : std::int32_t {
  kInitGrabberFailed = 20004,
  kNoFrameBitmap = 20005,
  kCreateScreenFailed = 20006,
};

class VncServer {
 public:
  using InputHandlerFactory =
      std::function<std::shared_ptr<InputHandler>(const GrabArea&, std::int32_t type, InputHandler::Links)>;
  // Server cut text to every viewer of the screen.
  using CutTextSender = std::function<void(rfbScreenInfoPtr, const std::string&)>;

  VncServer();
  // Collaborators may be replaced (tests); empty ones mean the built-in kinds.
  VncServer(std::unique_ptr<ScreenScan> scan, InputHandlerFactory inputHandlers, std::unique_ptr<RdpSession> rdp);
  ~VncServer();
  VncServer(const VncServer&) = delete;
  VncServer& operator=(const VncServer&) = delete;

  std::int32_t initGrabber(const GrabArea& area, std::int32_t type);
  std::int32_t createScreen(const CommandLineOptions& options);
  void installHooks();
  bool hasListenPort() const;
  std::int32_t startRdpSession(const CommandLineOptions& options);
  std::int32_t run(bool interactive);

  void processCommand();
  // Changes the capture area while serving; false when the new area could not
  // be set up (the previous one stays).
  bool changeClip(const GrabArea& area);
  std::int32_t lockClients(std::int32_t mode);
  void markNewFramebufferSize();

  // View-only lives here rather than in the input handler, which a clip change
  // replaces: while it is set the hooks drop key, pointer and cut-text events.
  // The handler's setViewOnly forwards here.
  void setViewOnly(bool on) { viewOnly_.store(on); }
  bool viewOnly() const { return viewOnly_.load(); }

  void requestStop() { stopRequested_.store(true); }
  bool inMainLoop() const { return inMainLoop_.load(); }

  rfbScreenInfoPtr screen() const { return screen_; }
  std::shared_ptr<InputHandler> inputHandler() const { return inputHandler_.load(); }
  // One clipboard poll: a changed clipboard text goes out to the viewers.
  void pollClipboard();
  void setCutTextSender(CutTextSender sender) { sendCutText_ = std::move(sender); }
  // Frame bitmaps replaced by a clip change that some client may still read.
  std::size_t retiredFrames() const { return retiredFrames_.size(); }
  // Frees the retired frames that no client's frame-buffer pointer lies in
  // (the main loop does this every pass).
  void releaseRetiredFrames();
  ScreenScan& scan() { return *scan_; }
  RdpSession& rdp() { return *rdp_; }

 private:
  struct StdinChannel;
  void startReader();
  std::int32_t grabberType() const;
  // Keeps the frame that a new bitmap replaced until no client's frame-buffer
  // pointer lies in it any more.
  void retireFrame(std::shared_ptr<BitmapContext> previous);

  rfbScreenInfoPtr screen_ = nullptr;
  std::shared_ptr<const CommandLineOptions> options_;
  std::unique_ptr<ScreenScan> scan_;
  InputHandlerFactory makeInputHandler_;
  CutTextSender sendCutText_;
  std::vector<std::shared_ptr<BitmapContext>> retiredFrames_;
  std::unique_ptr<RdpSession> rdp_;
  bool fullRefreshPending_ = false;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> inMainLoop_{false};
  std::atomic<bool> viewOnly_{false};
  std::vector<rfbClientPtr> lockedClients_;
  std::int32_t clientsLocked_ = 0;
  std::atomic<std::shared_ptr<InputHandler>> inputHandler_;
  std::shared_ptr<StdinChannel> stdin_;
  std::thread readerThread_;
};

// The parent's process ID while the parent lives, else 1.
std::int32_t checkParentProcess();
