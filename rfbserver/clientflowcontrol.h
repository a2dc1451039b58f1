// Per-client flow control: fences, continuous updates and the congestion
// window. Until those extensions are served this object passes everything
// straight through: no message brackets do anything, the window never closes
// and continuous updates are never on, so the client threads already call it
// where the real control will act.
#pragma once
#include <cstddef>

#include "rfbregion.h"

typedef struct _rfbClientInfo* rfbClientPtr;

class ClientFlowControl {
 public:
  explicit ClientFlowControl(rfbClientPtr owner) : owner_(owner) {}
  ClientFlowControl(const ClientFlowControl&) = delete;
  ClientFlowControl& operator=(const ClientFlowControl&) = delete;

  rfbClientPtr owner() const { return owner_; }

  // Around every client message, in every protocol state.
  void beginClientMessage() {}
  void endClientMessage() {}
  // When ClientInit is processed.
  void initWindow() {}
  // Every completed write, with the bytes that went onto the connection.
  void noteBytesWritten(std::size_t /*count*/) {}
  // Congestion seen in the current interval: the output thread waits longer.
  bool wasCongested() const { return false; }
  // While on, the area joins the client's requested region before each look
  // for work.
  bool continuousUpdatesOn() const { return false; }
  const sraRgn* continuousUpdatesArea() const { return nullptr; }

 private:
  rfbClientPtr owner_;
};
