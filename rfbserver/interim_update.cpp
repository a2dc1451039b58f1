// Stand-in for the framebuffer update sender until updates are encoded: the
// output thread calls it whenever the client is due an update, and nothing is
// sent. The requested area stays requested, so the client is not woken again
// until something changes.
#include "rfb.h"

bool rfbSendFramebufferUpdate(rfbClientPtr /*cl*/, sraRgn* /*updateRegion*/) { return true; }
